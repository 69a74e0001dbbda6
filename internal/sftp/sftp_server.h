// SFTP version 3 server over one byte stream (an SSH channel, a pipe in tests), as
// OpenSSH's sftp client speaks it, with the OpenSSH extensions that make it fast
// and correct: limits, posix-rename, statvfs, fstatvfs, fsync, hardlink and
// expand-path.
//
// The working directory is the user's home: relative paths resolve against it and
// absolute paths are served as they are; access is not restricted further.
//
// One thread (the caller of Serve) reads packets and queues them; a few workers run
// them and write each reply as soon as it is ready, in whatever order they finish,
// so the client's 64 outstanding reads or writes stay busy. A write (and, where the
// options allow it, a read) that finds nothing queued or running is run by the
// reading thread itself, which saves a transfer two thread switches per packet.
// Requests on one handle
// keep the outcome of running them in arrival order: reads run side by side, writes
// run one after another and wait for earlier reads only where their byte ranges
// overlap, and anything else on the handle runs alone. Path requests run one after another. The
// queue is bounded in requests and bytes; when it is full the reader stops reading, which holds the
// client back through the channel's flow control.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/result.h"

namespace vq::sftp {

struct SFTPOptions {
  // Threads that run requests.
  int workers = 4;
  // Bounds of the queue of requests read but not yet answered.
  std::size_t max_queued_requests = 256;
  std::size_t max_queued_bytes = 16 << 20;
  // Open files and directories at once (announced to the client in limits).
  std::size_t max_handles = 1024;
  // A read that finds nothing queued or running is run by the thread that reads the
  // requests, like a write. A download's replies then wait for room in the stream's
  // output on that one thread, which finds the next requests read and ready when it
  // comes back, where workers would each wait there in turn and the reader would be
  // woken for every request. Meanwhile no request is read: only for a stream that
  // queues replies ahead of a client that reads them while it sends (an SSH
  // channel), never for one that can fill up while the client is still writing.
  bool reads_on_reader = false;
};

class SFTPServer {
 public:
  // Fails when the working directory does not exist or is not a directory. The
  // stream must outlive the server.
  static Result<std::unique_ptr<SFTPServer>> Create(ByteStream& stream,
                                                    std::string_view working_dir,
                                                    SFTPOptions options = {});
  ~SFTPServer();
  SFTPServer(const SFTPServer&) = delete;
  SFTPServer& operator=(const SFTPServer&) = delete;

  // Serves until the stream ends; returns once every request read has been
  // answered and every handle the client left open is closed. Ok when the client
  // ended the stream between packets (or before the first); the error otherwise: a
  // failed read or write, a packet above the size bound, a truncated packet, a
  // session not starting with INIT. Call once.
  Status Serve();

  // Closes whatever handles are still open; the destructor does it too.
  void Close();

 private:
  struct Impl;
  explicit SFTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The channel's exit status for the outcome of Serve: 0 when it ended cleanly, 1
// for any error.
int SFTPExitStatus(const Status& served);

// Creates a server on the stream, serves it to its end, closes it, and gives the
// exit status: 1 also when the working directory is unusable.
int ServeSFTP(ByteStream& stream, std::string_view working_dir, SFTPOptions options = {});

}  // namespace vq::sftp
