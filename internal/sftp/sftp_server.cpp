#include "internal/sftp/sftp_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/sftp/sftp_fs.h"
#include "internal/sftp/sftp_packet.h"

namespace vq::sftp {

namespace {

// READDIR answers with at most this many entries, and stops early before a reply
// would pass the packet bound.
constexpr std::size_t kDirBatch = 100;
constexpr std::size_t kNameReplyBudget = kMaxPacketLength - 8 * 1024;
// Packet buffers kept for reuse: enough for a window of large writes in flight.
constexpr std::size_t kSpareBuffers = 32;
constexpr std::size_t kSpareBufferMin = 64 * 1024;

// An open file or directory. Requests that the scheduler lets run side by side
// (reads and non-overlapping writes) share the lock; the rest hold it alone, so a
// handle is never closed under a running read even if ordering went wrong.
struct Handle {
  std::shared_mutex mu;
  std::optional<File> file;
  std::optional<Dir> dir;
  std::vector<DirEntry> pending;  // listed but not yet sent
  bool append = false;
  bool closed = false;
};

// How a request orders against earlier ones of the same lane.
enum class Access { read, write, exclusive };

struct Job {
  Request req;
  // Lane: the handle's string for handle requests, nothing for path requests.
  std::optional<std::string> lane;
  std::shared_ptr<Handle> handle;  // null for path requests and unknown handles
  Access access = Access::exclusive;
  std::uint64_t begin = 0, end = 0;  // byte range of a read or write
  bool running = false;
};

bool handleRequest(const Request& q) {
  switch (q.type) {
    case SSH_FXP_CLOSE:
    case SSH_FXP_READ:
    case SSH_FXP_WRITE:
    case SSH_FXP_FSTAT:
    case SSH_FXP_FSETSTAT:
    case SSH_FXP_READDIR:
      return true;
    case SSH_FXP_EXTENDED:
      return q.ext == kExtFstatvfs || q.ext == kExtFsync;
    default:
      return false;
  }
}

// Whether `later` must wait for `earlier` (same lane, earlier in arrival order).
bool conflicts(const Job& earlier, const Job& later) {
  if (earlier.lane != later.lane) return false;
  if (!later.lane) return true;  // path requests keep their order
  if (earlier.access == Access::exclusive || later.access == Access::exclusive) return true;
  if (earlier.access == Access::read && later.access == Access::read) return false;
  // Writes to one file keep their order: running them side by side gains nothing
  // (the kernel serialises writers of one file) and measurably costs throughput.
  if (earlier.access == Access::write && later.access == Access::write) return true;
  return earlier.begin < later.end && later.begin < earlier.end;
}

std::string attrsReply(std::uint32_t id, const Attrs& a) {
  return PacketWriter(SSH_FXP_ATTRS, 40).U32(id).Attr(a).Finish();
}

std::string errorReply(std::uint32_t id, const Error& e) { return EncodeStatus(id, StatusOf(e)); }

std::string statusReply(std::uint32_t id, const Status& s) {
  return s ? EncodeStatus(id, SSH_FX_OK) : errorReply(id, s.error());
}

std::string singleName(std::uint32_t id, const std::string& name) {
  return EncodeName(id, {NameEntry{name, name, Attrs{}}});
}

std::string vfsReply(std::uint32_t id, const VfsStats& v) {
  PacketWriter w(SSH_FXP_EXTENDED_REPLY, 96);
  w.U32(id);
  for (std::uint64_t f : {v.bsize, v.frsize, v.blocks, v.bfree, v.bavail, v.files, v.ffree,
                          v.favail, v.fsid, v.flag, v.namemax}) {
    w.U64(f);
  }
  return std::move(w).Finish();
}

}  // namespace

struct SFTPServer::Impl {
  Impl(ByteStream& s, FileSystem f, SFTPOptions o) : stream(s), fs(std::move(f)), opts(o) {}

  ByteStream& stream;
  const FileSystem fs;
  const SFTPOptions opts;

  // Replies: one writer at a time; after a failed write the rest are dropped.
  Mutex write_mu;
  std::optional<Error> write_err VQ_GUARDED_BY(write_mu);
  std::atomic<bool> write_failed{false};

  // Open handles by the string the client holds. Handle strings are never reused.
  Mutex handles_mu;
  std::map<std::string, std::shared_ptr<Handle>> handles VQ_GUARDED_BY(handles_mu);
  std::uint64_t next_handle VQ_GUARDED_BY(handles_mu) = 1;

  // The queue: every request read and not yet answered, in arrival order, running
  // ones included (they hold back later requests that conflict with them).
  Mutex mu;
  CondVar work_cv;   // a job may have become runnable, or input ended
  CondVar space_cv;  // the queue has room again
  std::deque<std::unique_ptr<Job>> queue VQ_GUARDED_BY(mu);
  std::size_t queued_bytes VQ_GUARDED_BY(mu) = 0;
  bool input_done VQ_GUARDED_BY(mu) = false;
  // Packet buffers of answered requests, reused for the next packets: a fresh
  // 256 KiB allocation per WRITE costs page faults that showed in throughput.
  std::vector<std::string> spare_buffers VQ_GUARDED_BY(mu);

  bool served = false;

  // ---- replies

  // The packet is handed over whole: a channel queues it without a copy.
  void send(std::string packet) {
    MutexLock l(write_mu);
    if (write_err) return;
    if (Status s = stream.WriteOwned(std::move(packet)); !s) {
      write_err = s.error();
      write_failed = true;
    }
  }

  std::optional<Error> writeError() {
    MutexLock l(write_mu);
    return write_err;
  }

  // ---- handles

  std::shared_ptr<Handle> findHandle(const std::string& h) {
    MutexLock l(handles_mu);
    auto it = handles.find(h);
    return it == handles.end() ? nullptr : it->second;
  }

  // Registers a handle; empty when too many are open.
  std::optional<std::string> addHandle(std::shared_ptr<Handle> h) {
    MutexLock l(handles_mu);
    if (handles.size() >= opts.max_handles) return std::nullopt;
    std::string name = std::to_string(next_handle++);
    handles.emplace(name, std::move(h));
    return name;
  }

  std::shared_ptr<Handle> takeHandle(const std::string& h) {
    MutexLock l(handles_mu);
    auto it = handles.find(h);
    if (it == handles.end()) return nullptr;
    auto out = std::move(it->second);
    handles.erase(it);
    return out;
  }

  void closeAll() {
    std::map<std::string, std::shared_ptr<Handle>> all;
    {
      MutexLock l(handles_mu);
      all.swap(handles);
    }
    for (auto& [name, h] : all) {
      std::unique_lock lk(h->mu);
      if (h->file) (void)h->file->Close();
      h->file.reset();
      h->dir.reset();
      h->closed = true;
    }
  }

  // ---- scheduling

  std::unique_ptr<Job> makeJob(Request req) {
    auto j = std::make_unique<Job>();
    if (handleRequest(req)) {
      j->lane = req.handle;
      j->handle = findHandle(req.handle);
      bool append = j->handle != nullptr && j->handle->append;
      if (req.type == SSH_FXP_READ) {
        j->access = Access::read;
        j->begin = req.offset;
        j->end = req.offset + std::min<std::uint64_t>(req.length, kMaxDataLength);
      } else if (req.type == SSH_FXP_WRITE && !append) {
        // Appends land wherever the end is when they run, so they keep their order.
        j->access = Access::write;
        j->begin = req.offset;
        j->end = req.offset + req.data().size();
      }
      if (j->end < j->begin) j->end = ~std::uint64_t{0};  // wrapped: treat as reaching the end
    }
    j->req = std::move(req);
    return j;
  }

  void enqueue(std::unique_ptr<Job> j) {
    std::size_t size = j->req.wire_size();
    {
      MutexLock l(mu);
      // A request larger than the whole budget still goes in once the queue is empty.
      space_cv.Wait(mu, [&]() VQ_REQUIRES(mu) {
        return queue.empty() || (queue.size() < opts.max_queued_requests &&
                                 queued_bytes + size <= opts.max_queued_bytes);
      });
      queued_bytes += size;
      queue.push_back(std::move(j));
    }
    // After the lock: the woken worker would otherwise run straight into it.
    work_cv.NotifyOne();
  }

  // The first job that no earlier job holds back, or null.
  Job* runnable() VQ_REQUIRES(mu) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
      Job& c = *queue[i];
      if (c.running) continue;
      bool blocked = false;
      for (std::size_t k = 0; k < i && !blocked; ++k) blocked = conflicts(*queue[k], c);
      if (!blocked) return &c;
    }
    return nullptr;
  }

  // Each worker runs jobs until input has ended and the queue is empty. A worker
  // that finishes a job looks for the next one before it sleeps, and one that takes
  // a job wakes one more only when another is ready, so a stream of writes that
  // must run one by one does not wake every worker for every packet.
  void worker() {
    mu.lock();
    for (;;) {
      Job* job = nullptr;
      work_cv.Wait(mu, [&]() VQ_REQUIRES(mu) {
        job = runnable();
        return job != nullptr || (input_done && queue.empty());
      });
      if (job == nullptr) {
        work_cv.NotifyAll();
        mu.unlock();
        return;
      }
      job->running = true;
      bool another = runnable() != nullptr;
      mu.unlock();
      if (another) work_cv.NotifyOne();

      std::string reply = run(*job);
      if (!reply.empty()) send(std::move(reply));

      mu.lock();
      auto it = std::find_if(queue.begin(), queue.end(),
                             [&](const std::unique_ptr<Job>& p) { return p.get() == job; });
      queued_bytes -= (*it)->req.wire_size();
      recycleLocked((*it)->req.ReleaseBuffer());
      queue.erase(it);
      space_cv.NotifyAll();
    }
  }

  // ---- requests

  std::string run(Job& job) {
    const Request& q = job.req;
    if (handleRequest(q)) return runOnHandle(job);
    switch (q.type) {
      case SSH_FXP_OPEN: {
        auto f = fs.Open(q.path, q.pflags, q.attrs);
        if (!f) return errorReply(q.id, f.error());
        auto h = std::make_shared<Handle>();
        h->file.emplace(std::move(*f));
        h->append = (q.pflags & SSH_FXF_APPEND) != 0;
        auto name = addHandle(h);
        if (!name) {
          (void)h->file->Close();
          return EncodeStatus(q.id, SSH_FX_FAILURE);
        }
        return EncodeHandle(q.id, *name);
      }
      case SSH_FXP_OPENDIR: {
        auto d = fs.OpenDir(q.path);
        if (!d) return errorReply(q.id, d.error());
        auto h = std::make_shared<Handle>();
        h->dir.emplace(std::move(*d));
        auto name = addHandle(h);
        if (!name) return EncodeStatus(q.id, SSH_FX_FAILURE);
        return EncodeHandle(q.id, *name);
      }
      case SSH_FXP_STAT:
      case SSH_FXP_LSTAT: {
        auto a = q.type == SSH_FXP_STAT ? fs.Stat(q.path) : fs.LStat(q.path);
        return a ? attrsReply(q.id, *a) : errorReply(q.id, a.error());
      }
      case SSH_FXP_SETSTAT:
        return statusReply(q.id, fs.SetStat(q.path, q.attrs));
      case SSH_FXP_REMOVE:
        return statusReply(q.id, fs.Remove(q.path));
      case SSH_FXP_MKDIR:
        return statusReply(q.id, fs.Mkdir(q.path, q.attrs));
      case SSH_FXP_RMDIR:
        return statusReply(q.id, fs.Rmdir(q.path));
      case SSH_FXP_REALPATH: {
        auto p = fs.RealPath(q.path);
        return p ? singleName(q.id, *p) : errorReply(q.id, p.error());
      }
      case SSH_FXP_RENAME:
        return statusReply(q.id, fs.Rename(q.path, q.path2, false));
      case SSH_FXP_READLINK: {
        auto p = fs.ReadLink(q.path);
        return p ? singleName(q.id, *p) : errorReply(q.id, p.error());
      }
      case SSH_FXP_SYMLINK:
        return statusReply(q.id, fs.Symlink(q.path, q.path2));
      case SSH_FXP_EXTENDED:
        return runExtended(q);
      default:
        return EncodeStatus(q.id, SSH_FX_OP_UNSUPPORTED);
    }
  }

  std::string runExtended(const Request& q) {
    if (q.ext == kExtPosixRename) return statusReply(q.id, fs.Rename(q.path, q.path2, true));
    if (q.ext == kExtHardlink) return statusReply(q.id, fs.Link(q.path, q.path2));
    if (q.ext == kExtStatvfs) {
      auto v = fs.StatVfs(q.path);
      return v ? vfsReply(q.id, *v) : errorReply(q.id, v.error());
    }
    if (q.ext == kExtLimits) {
      return PacketWriter(SSH_FXP_EXTENDED_REPLY, 40)
          .U32(q.id)
          .U64(kMaxPacketLength)
          .U64(kMaxDataLength)
          .U64(kMaxDataLength)
          .U64(opts.max_handles)
          .Finish();
    }
    if (q.ext == kExtExpandPath) {
      std::string_view p = q.path;
      std::string expanded;
      if (p == "~" || p.starts_with("~/")) {
        expanded = fs.Home() + std::string(p.substr(1));
      } else if (p.starts_with("~")) {
        return EncodeStatus(q.id, SSH_FX_NO_SUCH_FILE);  // other users' homes are not looked up
      } else {
        expanded = p;
      }
      auto r = fs.RealPath(expanded);
      return r ? singleName(q.id, *r) : errorReply(q.id, r.error());
    }
    return EncodeStatus(q.id, SSH_FX_OP_UNSUPPORTED);
  }

  std::string runOnHandle(Job& job) {
    const Request& q = job.req;
    Handle* h = job.handle.get();
    if (q.type == SSH_FXP_CLOSE) {
      auto taken = takeHandle(q.handle);
      if (!taken) return EncodeStatus(q.id, SSH_FX_FAILURE);
      std::unique_lock lk(taken->mu);
      taken->closed = true;
      Status s = taken->file ? taken->file->Close() : Ok();
      taken->file.reset();
      taken->dir.reset();
      return statusReply(q.id, s);
    }
    if (h == nullptr) return EncodeStatus(q.id, SSH_FX_FAILURE);

    const bool shared = job.access != Access::exclusive;
    std::shared_lock<std::shared_mutex> rl;
    std::unique_lock<std::shared_mutex> wl;
    if (shared) {
      rl = std::shared_lock(h->mu);
    } else {
      wl = std::unique_lock(h->mu);
    }
    if (h->closed) return EncodeStatus(q.id, SSH_FX_FAILURE);

    if (q.type == SSH_FXP_READDIR) {
      if (!h->dir) return EncodeStatus(q.id, SSH_FX_FAILURE);
      return readDir(q.id, *h);
    }
    if (!h->file) return EncodeStatus(q.id, SSH_FX_FAILURE);  // a directory handle
    File& f = *h->file;
    switch (q.type) {
      case SSH_FXP_READ: {
        std::size_t len = std::min<std::size_t>(q.length, kMaxDataLength);
        PacketWriter w(SSH_FXP_DATA, len + 16, stream.TakeSpare());
        w.U32(q.id);
        char* buf = w.ReserveString(len);
        auto n = f.ReadAt(q.offset, buf, len);
        if (!n) return errorReply(q.id, n.error());
        if (*n == 0) return EncodeStatus(q.id, SSH_FX_EOF);
        w.CommitString(*n);
        return std::move(w).Finish();
      }
      case SSH_FXP_WRITE:
        return statusReply(q.id, f.WriteAt(q.offset, q.data()));
      case SSH_FXP_FSTAT: {
        auto a = f.Stat();
        return a ? attrsReply(q.id, *a) : errorReply(q.id, a.error());
      }
      case SSH_FXP_FSETSTAT:
        return statusReply(q.id, f.SetStat(q.attrs));
      default:
        break;
    }
    if (q.ext == kExtFsync) return statusReply(q.id, f.Sync());
    if (q.ext == kExtFstatvfs) {
      auto v = f.StatVfs();
      return v ? vfsReply(q.id, *v) : errorReply(q.id, v.error());
    }
    return EncodeStatus(q.id, SSH_FX_OP_UNSUPPORTED);
  }

  std::string readDir(std::uint32_t id, Handle& h) {
    if (h.pending.empty()) {
      auto more = h.dir->Next(kDirBatch);
      if (!more) return errorReply(id, more.error());
      h.pending = std::move(*more);
    }
    if (h.pending.empty()) return EncodeStatus(id, SSH_FX_EOF);
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<NameEntry> names;
    std::size_t size = 0, used = 0;
    for (; used < h.pending.size(); ++used) {
      DirEntry& e = h.pending[used];
      NameEntry n{e.name, LongName(e, now), e.attrs};
      std::size_t entry = n.filename.size() + n.longname.size() + 64;
      if (!names.empty() && size + entry > kNameReplyBudget) break;
      size += entry;
      names.push_back(std::move(n));
    }
    h.pending.erase(h.pending.begin(), h.pending.begin() + static_cast<std::ptrdiff_t>(used));
    return EncodeName(id, names);
  }

  // ---- reading

  // Reads one packet body: nothing at a clean end of the stream.
  Result<std::optional<std::string>> readPacket() {
    char len_buf[4];
    if (Status s = ReadFull(stream, len_buf, 4); !s) {
      if (errors::Is(s.error(), ErrEOF)) return std::optional<std::string>();
      return Error::Wrap("sftp: reading a packet: %w", s.error());
    }
    std::uint32_t len = LoadU32(len_buf);
    if (len == 0 || len > kMaxPacketLength) {
      return Error(
          fmt::format("sftp: packet of {} bytes refused (limit {})", len, kMaxPacketLength));
    }
    std::string body;
    {
      MutexLock l(mu);
      if (!spare_buffers.empty()) {
        body = std::move(spare_buffers.back());
        spare_buffers.pop_back();
      }
    }
    body.resize(len);  // only the part beyond the buffer's last size is cleared
    if (Status s = ReadFull(stream, body.data(), len); !s) {
      return Error::Wrap("sftp: reading a packet: %w", s.error());
    }
    return std::optional<std::string>(std::move(body));
  }

  Status handshake(bool& ended) {
    VQ_ASSIGN_OR_RETURN(auto first, readPacket());
    if (!first) {
      ended = true;
      return Ok();
    }
    VQ_ASSIGN_OR_RETURN(std::uint32_t version, ParseInit(*first));
    (void)version;  // we speak 3 whatever the client offers; the OpenSSH client offers 3
    PacketWriter w(SSH_FXP_VERSION, 256);
    w.U32(kProtocolVersion);
    for (auto [name, ver] :
         {std::pair{kExtPosixRename, "1"}, std::pair{kExtStatvfs, "2"},
          std::pair{kExtFstatvfs, "2"}, std::pair{kExtHardlink, "1"}, std::pair{kExtFsync, "1"},
          std::pair{kExtLimits, "1"}, std::pair{kExtExpandPath, "1"}}) {
      w.Str(name).Str(ver);
    }
    send(std::move(w).Finish());
    if (auto e = writeError()) return Error::Wrap("sftp: sending VERSION: %w", *e);
    return Ok();
  }

  Status readLoop() {
    for (;;) {
      if (write_failed) return Error::Wrap("sftp: sending a reply: %w", *writeError());
      VQ_ASSIGN_OR_RETURN(auto packet, readPacket());
      if (!packet) return Ok();
      auto req = ParseRequest(std::move(*packet));
      if (!req) {
        const BadPacket* bad = errors::As<BadPacket>(req.error());
        if (bad == nullptr || !bad->id) return req.error();
        send(EncodeStatus(*bad->id, SSH_FX_BAD_MESSAGE));
        continue;
      }
      std::unique_ptr<Job> job = makeJob(std::move(*req));
      bool alone =
          job->req.type == SSH_FXP_WRITE || (job->req.type == SSH_FXP_READ && opts.reads_on_reader);
      if (alone && runAlone(*job)) continue;
      enqueue(std::move(job));
    }
  }

  // A write that arrives while nothing else waits or runs is run by the reader
  // itself: handing it to a worker costs both threads a sleep and a wake-up for
  // every packet of an upload, and the write is done long before the next packet has
  // come in. Nothing can conflict with it, and later requests wait in the channel.
  // So is a read where the options allow it (see SFTPOptions::reads_on_reader).
  bool runAlone(Job& job) {
    {
      MutexLock l(mu);
      if (!queue.empty()) return false;
    }
    std::string reply = run(job);
    if (!reply.empty()) send(std::move(reply));
    recycle(job.req.ReleaseBuffer());
    return true;
  }

  void recycle(std::string buffer) VQ_EXCLUDES(mu) {
    MutexLock l(mu);
    recycleLocked(std::move(buffer));
  }

  void recycleLocked(std::string buffer) VQ_REQUIRES(mu) {
    if (buffer.capacity() >= kSpareBufferMin && spare_buffers.size() < kSpareBuffers) {
      spare_buffers.push_back(std::move(buffer));
    }
  }

  Status serve() {
    bool ended = false;
    VQ_TRY(handshake(ended));
    if (ended) return Ok();
    Status result;
    {
      TaskGroup workers;
      for (int i = 0; i < std::max(1, opts.workers); ++i) workers.Go([this] { worker(); });
      result = readLoop();
      {
        MutexLock l(mu);
        input_done = true;
        work_cv.NotifyAll();
      }
      // Requests already read still run: the client sent them and may be waiting.
      workers.Wait();
    }
    closeAll();
    if (result) {
      if (auto e = writeError()) return Error::Wrap("sftp: sending a reply: %w", *e);
    }
    return result;
  }
};

SFTPServer::SFTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SFTPServer::~SFTPServer() { Close(); }

Result<std::unique_ptr<SFTPServer>> SFTPServer::Create(ByteStream& stream,
                                                       std::string_view working_dir,
                                                       SFTPOptions options) {
  VQ_ASSIGN_OR_RETURN(FileSystem fs, FileSystem::Create(working_dir));
  return std::unique_ptr<SFTPServer>(
      new SFTPServer(std::make_unique<Impl>(stream, std::move(fs), options)));
}

Status SFTPServer::Serve() {
  VQ_ASSERT(!impl_->served);
  impl_->served = true;
  return impl_->serve();
}

void SFTPServer::Close() { impl_->closeAll(); }

int SFTPExitStatus(const Status& served) { return served ? 0 : 1; }

int ServeSFTP(ByteStream& stream, std::string_view working_dir, SFTPOptions options) {
  auto server = SFTPServer::Create(stream, working_dir, options);
  if (!server) return 1;
  int status = SFTPExitStatus((*server)->Serve());
  (*server)->Close();
  return status;
}

}  // namespace vq::sftp
