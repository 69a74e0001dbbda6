// Boost.Beast's synchronous HTTP framing over our own connections: an adapter that
// makes a vq::ByteStream a SyncReadStream and SyncWriteStream.
//
// Beast only sees error codes; the connection's own Error (with its kind, e.g. a
// time-out or a reset) is kept here for the caller to report.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <optional>

#include "internal/base/conn.h"

namespace vq::httpc {

class ConnStream {
 public:
  explicit ConnStream(ByteStream& s) : s_(s) {}

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = s_.Read(static_cast<char*>(b.data()), b.size());
      if (n) return *n;
      err_ = n.error();
      has_err_ = true;
      if (errors::Is(n.error(), ErrEOF)) {
        ec = boost::asio::error::eof;
      } else {
        ec = boost::asio::error::connection_aborted;
      }
      return 0;
    }
    return 0;
  }
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto st = s_.Write(std::string_view(static_cast<const char*>(b.data()), b.size()));
      if (st) return b.size();
      err_ = st.error();
      has_err_ = true;
      ec = boost::asio::error::connection_aborted;
      return 0;
    }
    return 0;
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The connection's error behind the last failed call, if any; cleared by reading.
  std::optional<Error> TakeError() {
    if (!has_err_) return std::nullopt;
    has_err_ = false;
    return err_;
  }

 private:
  ByteStream& s_;
  // Not an optional: GCC 12 at -O3 warns falsely about its payload.
  Error err_{""};
  bool has_err_ = false;
};

}  // namespace vq::httpc
