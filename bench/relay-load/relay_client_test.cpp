#include "bench/relay-load/relay_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace vq::relaybench {
namespace {

std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// The relay may cut its chunks anywhere and TLS its records anywhere else: an event
// must come out whole and once however the bytes arrive.
TEST(EventReader, EventsWholeWhateverTheCuts) {
  const std::string body = Chunk("event: ready\ndata: {\"session_id\":\"s1\"}\n\n") +
                           Chunk("event: ping\ndata: {}\n\nevent: di") +
                           Chunk("al\ndata: {\"tunnel_id\":\"t1\"}\n\n") + "0\r\n\r\n";
  struct Case {
    const char* name;
    std::size_t piece;  // bytes per Feed; 0: all at once
  };
  for (const Case& c :
       {Case{"whole", 0}, Case{"byte_by_byte", 1}, Case{"threes", 3}, Case{"sevens", 7}}) {
    SCOPED_TRACE(c.name);
    EventReader r;
    std::vector<EventReader::Event> got;
    std::size_t step = c.piece == 0 ? body.size() : c.piece;
    for (std::size_t i = 0; i < body.size(); i += step) {
      ASSERT_TRUE(r.Feed(std::string_view(body).substr(i, step)));
      for (EventReader::Event ev; r.Next(&ev);) got.push_back(ev);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "ready");
    EXPECT_EQ(got[0].data, "{\"session_id\":\"s1\"}");
    EXPECT_EQ(got[1].name, "ping");
    EXPECT_EQ(got[2].name, "dial");
    EXPECT_EQ(got[2].data, "{\"tunnel_id\":\"t1\"}");
    EXPECT_TRUE(r.Ended());
  }
}

TEST(EventReader, RefusesWhatIsNoChunkedBody) {
  for (std::string_view bad : {"zz\r\nabc\r\n", "3\r\nabcXY"}) {
    EventReader r;
    EXPECT_FALSE(r.Feed(bad)) << bad;
  }
}

}  // namespace
}  // namespace vq::relaybench
