// The SFTP file layer over POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "internal/sftp/sftp_fs.h"

namespace vq::sftp {
namespace {

// The one table from system errors to SFTP status codes. Everything not listed is
// a plain failure. EBADF stands for a handle gone bad, which the client should see
// as a missing file; EINVAL and ENAMETOOLONG mean the request itself was unusable.
std::uint32_t statusForErrno(int err) {
  switch (err) {
    case 0:
      return SSH_FX_OK;
    case ENOENT:
    case ENOTDIR:
    case EBADF:
    case ELOOP:
      return SSH_FX_NO_SUCH_FILE;
    case EPERM:
    case EACCES:
    case EFAULT:
    case EROFS:
      return SSH_FX_PERMISSION_DENIED;
    case ENAMETOOLONG:
    case EINVAL:
      return SSH_FX_BAD_MESSAGE;
    case ENOSYS:
    case EOPNOTSUPP:
      return SSH_FX_OP_UNSUPPORTED;
    default:
      return SSH_FX_FAILURE;
  }
}

Error sysError(std::string_view what, std::string_view path, int err) {
  return FsError(statusForErrno(err), fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Relative paths resolve against the working directory; an empty path is the
// working directory itself.
std::string resolve(const std::string& home, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  if (path.empty() || path == ".") return home;
  std::string out = home;
  if (out.back() != '/') out.push_back('/');
  out.append(path);
  return out;
}

Attrs attrsFromStat(const struct stat& st) {
  Attrs a;
  a.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
            SSH_FILEXFER_ATTR_ACMODTIME;
  a.size = static_cast<std::uint64_t>(st.st_size);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.permissions = st.st_mode;
  // Version 3 carries 32-bit seconds.
  a.atime = static_cast<std::uint32_t>(st.st_atime);
  a.mtime = static_cast<std::uint32_t>(st.st_mtime);
  return a;
}

struct timespec toTimespec(std::uint32_t secs) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(secs);
  return t;
}

// Applies attributes in the order the client expects them to take effect: size,
// permissions, times, owner. `fd` < 0 means by path.
Status applyAttrs(int fd, const std::string& path, const Attrs& a) {
  if (a.Has(SSH_FILEXFER_ATTR_SIZE)) {
    int rc = fd >= 0 ? ::ftruncate(fd, static_cast<off_t>(a.size))
                     : ::truncate(path.c_str(), static_cast<off_t>(a.size));
    if (rc != 0) return sysError("truncate", path, errno);
  }
  if (a.Has(SSH_FILEXFER_ATTR_PERMISSIONS)) {
    mode_t m = a.permissions & 07777;
    int rc = fd >= 0 ? ::fchmod(fd, m) : ::chmod(path.c_str(), m);
    if (rc != 0) return sysError("chmod", path, errno);
  }
  if (a.Has(SSH_FILEXFER_ATTR_ACMODTIME)) {
    struct timespec ts[2] = {toTimespec(a.atime), toTimespec(a.mtime)};
    int rc = fd >= 0 ? ::futimens(fd, ts) : ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    if (rc != 0) return sysError("utimes", path, errno);
  }
  if (a.Has(SSH_FILEXFER_ATTR_UIDGID)) {
    int rc = fd >= 0 ? ::fchown(fd, a.uid, a.gid) : ::chown(path.c_str(), a.uid, a.gid);
    if (rc != 0) return sysError("chown", path, errno);
  }
  return Ok();
}

VfsStats fromStatvfs(const struct statvfs& s) {
  VfsStats v;
  v.bsize = s.f_bsize;
  v.frsize = s.f_frsize;
  v.blocks = s.f_blocks;
  v.bfree = s.f_bfree;
  v.bavail = s.f_bavail;
  v.files = s.f_files;
  v.ffree = s.f_ffree;
  v.favail = s.f_favail;
  v.fsid = s.f_fsid;
  v.flag = ((s.f_flag & ST_RDONLY) ? kVfsReadOnly : 0) | ((s.f_flag & ST_NOSUID) ? kVfsNoSuid : 0);
  v.namemax = s.f_namemax;
  return v;
}

std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  char buf[4096];
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) return gr.gr_name;
  return std::to_string(gid);
}

}  // namespace

// ---- File

struct File::Impl {
  int fd = -1;
  std::string path;  // for messages
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<std::size_t> File::ReadAt(std::uint64_t offset, char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(impl_->fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", impl_->path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Status File::WriteAt(std::uint64_t offset, std::string_view data) {
  std::size_t put = 0;
  while (put < data.size()) {
    ssize_t n =
        ::pwrite(impl_->fd, data.data() + put, data.size() - put, static_cast<off_t>(offset + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", impl_->path, errno);
    }
    put += static_cast<std::size_t>(n);
  }
  return Ok();
}

Result<Attrs> File::Stat() {
  struct stat st {};
  if (::fstat(impl_->fd, &st) != 0) return sysError("fstat", impl_->path, errno);
  return attrsFromStat(st);
}

Status File::SetStat(const Attrs& a) { return applyAttrs(impl_->fd, impl_->path, a); }

Status File::Sync() {
  if (::fsync(impl_->fd) != 0) return sysError("fsync", impl_->path, errno);
  return Ok();
}

Result<VfsStats> File::StatVfs() {
  struct statvfs s {};
  if (::fstatvfs(impl_->fd, &s) != 0) return sysError("fstatvfs", impl_->path, errno);
  return fromStatvfs(s);
}

Status File::Close() {
  int fd = impl_->fd;
  impl_->fd = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return sysError("close", impl_->path, errno);
  return Ok();
}

// ---- Dir

struct Dir::Impl {
  DIR* dir = nullptr;
  std::string path;
  std::map<uid_t, std::string> users;
  std::map<gid_t, std::string> groups;
  ~Impl() {
    if (dir != nullptr) ::closedir(dir);
  }
};

Dir::Dir(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
Dir::~Dir() = default;

Result<std::vector<DirEntry>> Dir::Next(std::size_t max) {
  std::vector<DirEntry> out;
  while (out.size() < max) {
    errno = 0;
    // readdir on one DIR is not shared between threads: the server runs one
    // request per directory handle at a time.
    struct dirent* d = ::readdir(impl_->dir);
    if (d == nullptr) {
      if (errno != 0) return sysError("readdir", impl_->path, errno);
      break;
    }
    struct stat st {};
    if (::fstatat(::dirfd(impl_->dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone since it was listed
    }
    DirEntry e;
    e.name = d->d_name;
    e.attrs = attrsFromStat(st);
    e.nlink = static_cast<std::uint32_t>(st.st_nlink);
    auto u = impl_->users.find(st.st_uid);
    if (u == impl_->users.end()) u = impl_->users.emplace(st.st_uid, userName(st.st_uid)).first;
    auto g = impl_->groups.find(st.st_gid);
    if (g == impl_->groups.end()) g = impl_->groups.emplace(st.st_gid, groupName(st.st_gid)).first;
    e.owner = u->second;
    e.group = g->second;
    out.push_back(std::move(e));
  }
  return out;
}

// ---- FileSystem

Result<FileSystem> FileSystem::Create(std::string_view working_dir) {
  std::string dir(working_dir);
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return sysError("working directory", dir, errno);
  std::string abs(real);
  std::free(real);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return sysError("working directory", abs, errno);
  if (!S_ISDIR(st.st_mode)) return sysError("working directory", abs, ENOTDIR);
  return FileSystem(abs, abs);
}

Result<File> FileSystem::Open(std::string_view path, std::uint32_t pflags,
                              const Attrs& attrs) const {
  std::string p = resolve(native_home_, path);
  int flags = O_CLOEXEC;
  if ((pflags & SSH_FXF_READ) && (pflags & SSH_FXF_WRITE)) {
    flags |= O_RDWR;
  } else if (pflags & SSH_FXF_WRITE) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (pflags & SSH_FXF_APPEND) flags |= O_APPEND;
  if (pflags & SSH_FXF_CREAT) flags |= O_CREAT;
  if (pflags & SSH_FXF_TRUNC) flags |= O_TRUNC;
  if (pflags & SSH_FXF_EXCL) flags |= O_EXCL;
  mode_t mode = attrs.Has(SSH_FILEXFER_ATTR_PERMISSIONS) ? (attrs.permissions & 07777) : 0666;
  // Non-blocking for the open alone: a FIFO nobody writes (or reads) would hold the
  // worker, and with it the session's end, for as long as that lasts.
  int fd = ::open(p.c_str(), flags | O_NONBLOCK, mode);
  if (fd < 0) return sysError("open", p, errno);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto impl = std::make_unique<File::Impl>();
  impl->fd = fd;
  impl->path = std::move(p);
  return File(std::move(impl));
}

Result<Dir> FileSystem::OpenDir(std::string_view path) const {
  std::string p = resolve(native_home_, path);
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return sysError("opendir", p, errno);
  auto impl = std::make_unique<Dir::Impl>();
  impl->dir = d;
  impl->path = std::move(p);
  return Dir(std::move(impl));
}

Result<Attrs> FileSystem::Stat(std::string_view path) const {
  std::string p = resolve(native_home_, path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return sysError("stat", p, errno);
  return attrsFromStat(st);
}

Result<Attrs> FileSystem::LStat(std::string_view path) const {
  std::string p = resolve(native_home_, path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return sysError("lstat", p, errno);
  return attrsFromStat(st);
}

Status FileSystem::SetStat(std::string_view path, const Attrs& a) const {
  return applyAttrs(-1, resolve(native_home_, path), a);
}

Status FileSystem::Remove(std::string_view path) const {
  std::string p = resolve(native_home_, path);
  if (::unlink(p.c_str()) != 0) return sysError("remove", p, errno);
  return Ok();
}

Status FileSystem::Mkdir(std::string_view path, const Attrs& a) const {
  std::string p = resolve(native_home_, path);
  mode_t mode = a.Has(SSH_FILEXFER_ATTR_PERMISSIONS) ? (a.permissions & 07777) : 0777;
  if (::mkdir(p.c_str(), mode) != 0) return sysError("mkdir", p, errno);
  return Ok();
}

Status FileSystem::Rmdir(std::string_view path) const {
  std::string p = resolve(native_home_, path);
  if (::rmdir(p.c_str()) != 0) return sysError("rmdir", p, errno);
  return Ok();
}

Status FileSystem::Rename(std::string_view from, std::string_view to, bool replace) const {
  std::string a = resolve(native_home_, from), b = resolve(native_home_, to);
  if (replace) {
    if (::rename(a.c_str(), b.c_str()) != 0) return sysError("rename", a, errno);
    return Ok();
  }
  // Refusing an existing target must not race with its creation: let the kernel
  // decide where the file system supports it.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return sysError("rename", a, err);
  struct stat st {};
  if (::lstat(b.c_str(), &st) == 0) return sysError("rename", b, EEXIST);
  if (::rename(a.c_str(), b.c_str()) != 0) return sysError("rename", a, errno);
  return Ok();
}

Result<std::string> FileSystem::ReadLink(std::string_view path) const {
  std::string p = resolve(native_home_, path);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0) return sysError("readlink", p, errno);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Status FileSystem::Symlink(std::string_view target, std::string_view link) const {
  std::string l = resolve(native_home_, link);
  if (::symlink(std::string(target).c_str(), l.c_str()) != 0) return sysError("symlink", l, errno);
  return Ok();
}

Status FileSystem::Link(std::string_view existing, std::string_view link) const {
  std::string a = resolve(native_home_, existing), b = resolve(native_home_, link);
  if (::link(a.c_str(), b.c_str()) != 0) return sysError("link", b, errno);
  return Ok();
}

Result<std::string> FileSystem::RealPath(std::string_view path) const {
  std::string p = resolve(native_home_, path);
  if (char* r = ::realpath(p.c_str(), nullptr)) {
    std::string out(r);
    std::free(r);
    return out;
  }
  int err = errno;
  // A path whose last component does not exist yet still has a canonical form
  // (the client asks for one before creating a file); a missing parent does not.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::size_t slash = p.rfind('/');
  std::string last = p.substr(slash + 1);
  if (err != ENOENT || last.empty() || last == "." || last == "..") {
    return sysError("realpath", p, err);
  }
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  char* r = ::realpath(parent.c_str(), nullptr);
  if (r == nullptr) return sysError("realpath", p, errno);
  std::string out(r);
  std::free(r);
  if (out.back() != '/') out.push_back('/');
  return out + last;
}

Result<VfsStats> FileSystem::StatVfs(std::string_view path) const {
  std::string p = resolve(native_home_, path);
  struct statvfs s {};
  if (::statvfs(p.c_str(), &s) != 0) return sysError("statvfs", p, errno);
  return fromStatvfs(s);
}

std::tm LocalTime(std::int64_t t) {
  std::tm out{};
  time_t tt = static_cast<time_t>(t);
  ::localtime_r(&tt, &out);
  return out;
}

}  // namespace vq::sftp
