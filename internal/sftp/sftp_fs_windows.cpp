// The SFTP file layer over Win32 calls.
//
// The client sees Windows paths the way OpenSSH for Windows shows them: forward
// slashes and a leading slash before the drive ("/C:/Users/ana"). A path starting
// with a slash but no drive names the working directory's drive.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <ctime>

#include "internal/base/sys_error.h"
#include "internal/sftp/sftp_fs.h"

namespace vq::sftp {
namespace {

// The one table from Win32 errors to SFTP status codes; everything not listed is a
// plain failure. The groups follow the POSIX table: missing things, refused access,
// unusable requests, unsupported operations.
std::uint32_t statusForError(DWORD err) {
  switch (err) {
    case ERROR_SUCCESS:
      return SSH_FX_OK;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_HANDLE:
    case ERROR_DIRECTORY:
    case ERROR_NOT_A_REPARSE_POINT:
    case ERROR_CANT_RESOLVE_FILENAME:
      return SSH_FX_NO_SUCH_FILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return SSH_FX_PERMISSION_DENIED;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NO_UNICODE_TRANSLATION:
      return SSH_FX_BAD_MESSAGE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_FUNCTION:
      return SSH_FX_OP_UNSUPPORTED;
    default:
      return SSH_FX_FAILURE;
  }
}

Error sysError(std::string_view what, std::string_view path, DWORD err) {
  return FsError(statusForError(err), WinPathError(what, path, err).message());
}

std::string str(std::string_view a, std::string_view b, std::string_view c) {
  std::string out(a);
  out += b;
  out += c;
  return out;
}

bool isDriveAbsolute(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// Client form ("/C:/x/y") of a native absolute path ("C:\x\y").
std::string clientForm(std::string native) {
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  // (Prepending by concatenation: GCC 12 warns falsely about insert(0, ...) at -O3.)
  if (isDriveAbsolute(native)) return "/" + native;
  return native;
}

// Native form of a client path: relative ones under the working directory.
std::string nativeForm(const std::string& home, std::string_view path) {
  std::string p(path);
  if (p.size() >= 3 && p[0] == '/' && isDriveAbsolute(std::string_view(p).substr(1))) p.erase(0, 1);
  if (isDriveAbsolute(p)) {
    if (p.size() == 2) p.push_back('/');
  } else if (!p.empty() && (p[0] == '/' || p[0] == '\\')) {
    p = home.substr(0, 2) + p;  // the working directory's drive
  } else if (p.empty() || p == ".") {
    p = home;
  } else {
    p = home + "\\" + p;
  }
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// Wide native path for a client path; false (with the error set) when it is not
// UTF-8.
bool widePath(const std::string& home, std::string_view path, std::wstring& out) {
  auto w = ToWide(nativeForm(home, path));
  if (!w) {
    ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  out = std::move(*w);
  return true;
}

bool toWide(std::string_view s, std::wstring& out) {
  auto w = ToWide(s);
  if (!w) return false;
  out = std::move(*w);
  return true;
}

std::uint32_t unixTime(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  constexpr std::uint64_t kEpochDiff = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  if (u.QuadPart < kEpochDiff) return 0;
  return static_cast<std::uint32_t>((u.QuadPart - kEpochDiff) / 10000000ULL);
}

LARGE_INTEGER fileTimeOf(std::uint32_t secs) {
  LARGE_INTEGER l;
  l.QuadPart = static_cast<LONGLONG>(secs) * 10000000LL + 116444736000000000LL;
  return l;
}

// The POSIX mode the client expects: type bits, and permissions from the
// read-only attribute.
std::uint32_t modeOf(DWORD attributes, bool symlink) {
  if (symlink) return 0120777;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 040755;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0100444 : 0100644;
}

Attrs makeAttrs(DWORD attributes, bool symlink, std::uint64_t size, const FILETIME& atime,
                const FILETIME& mtime) {
  Attrs a;
  a.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
  a.size = (attributes & FILE_ATTRIBUTE_DIRECTORY) || symlink ? 0 : size;
  a.permissions = modeOf(attributes, symlink);
  a.atime = unixTime(atime);
  a.mtime = unixTime(mtime);
  return a;
}

Result<Attrs> statHandle(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return sysError("stat", path, ::GetLastError());
  bool symlink = false;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    symlink = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
              tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
  }
  std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return makeAttrs(info.dwFileAttributes, symlink, size, info.ftLastAccessTime,
                   info.ftLastWriteTime);
}

// Size, read-only flag and times, in the order the client expects them to apply.
// Windows files have no POSIX owner, so an owner change is refused.
Status applyAttrs(HANDLE h, const std::string& path, const Attrs& a) {
  if (a.Has(SSH_FILEXFER_ATTR_SIZE)) {
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(a.size);
    if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) {
      return sysError("truncate", path, ::GetLastError());
    }
  }
  if (a.Has(SSH_FILEXFER_ATTR_PERMISSIONS) || a.Has(SSH_FILEXFER_ATTR_ACMODTIME)) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
      return sysError("stat", path, ::GetLastError());
    }
    if (a.Has(SSH_FILEXFER_ATTR_PERMISSIONS)) {
      if (a.permissions & 0200) {
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      } else {
        basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
      }
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (a.Has(SSH_FILEXFER_ATTR_ACMODTIME)) {
      basic.LastAccessTime = fileTimeOf(a.atime);
      basic.LastWriteTime = fileTimeOf(a.mtime);
    }
    basic.CreationTime.QuadPart = 0;  // 0 leaves a time unchanged
    basic.ChangeTime.QuadPart = 0;
    if (!a.Has(SSH_FILEXFER_ATTR_ACMODTIME)) {
      basic.LastAccessTime.QuadPart = 0;
      basic.LastWriteTime.QuadPart = 0;
    }
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
      return sysError("setstat", path, ::GetLastError());
    }
  }
  if (a.Has(SSH_FILEXFER_ATTR_UIDGID)) {
    return FsError(SSH_FX_OP_UNSUPPORTED, str("chown ", path, ": not supported on Windows"));
  }
  return Ok();
}

Result<VfsStats> volumeStats(const std::wstring& any_path, const std::string& path) {
  wchar_t root[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(any_path.c_str(), root, MAX_PATH)) {
    return sysError("statvfs", path, ::GetLastError());
  }
  DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, total_clusters = 0;
  if (!::GetDiskFreeSpaceW(root, &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                           &total_clusters)) {
    return sysError("statvfs", path, ::GetLastError());
  }
  ULARGE_INTEGER avail{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(root, &avail, &total, &free)) {
    return sysError("statvfs", path, ::GetLastError());
  }
  DWORD serial = 0, max_component = 0, flags = 0;
  if (!::GetVolumeInformationW(root, nullptr, 0, &serial, &max_component, &flags, nullptr, 0)) {
    return sysError("statvfs", path, ::GetLastError());
  }
  VfsStats v;
  std::uint64_t block = std::uint64_t{sectors_per_cluster} * bytes_per_sector;
  if (block == 0) block = 4096;
  v.bsize = v.frsize = block;
  v.blocks = total.QuadPart / block;
  v.bfree = free.QuadPart / block;
  v.bavail = avail.QuadPart / block;
  v.fsid = serial;
  v.flag = (flags & FILE_READ_ONLY_VOLUME) ? kVfsReadOnly : 0;
  v.namemax = max_component;
  return v;
}

// Opens a path for metadata work; FILE_FLAG_BACKUP_SEMANTICS lets it open directories.
HANDLE openMeta(const std::wstring& p, DWORD access, bool no_follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

// The symbolic-link part of the reparse data (its layout from the Windows DDK,
// which user-mode headers do not carry).
struct SymlinkReparse {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
  ULONG flags;
  // followed by the path buffer
};
constexpr ULONG kSymlinkRelative = 1;

}  // namespace

// ---- File

struct File::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  bool append = false;
  std::string path;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<std::size_t> File::ReadAt(std::uint64_t offset, char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    OVERLAPPED ov{};
    std::uint64_t at = offset + got;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(len - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(impl_->h, buf + got, chunk, &n, &ov)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return sysError("read", impl_->path, err);
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

Status File::WriteAt(std::uint64_t offset, std::string_view data) {
  std::size_t put = 0;
  while (put < data.size()) {
    OVERLAPPED ov{};
    if (impl_->append) {
      // All ones: write at the end of the file, whatever it is by then.
      ov.Offset = 0xFFFFFFFF;
      ov.OffsetHigh = 0xFFFFFFFF;
    } else {
      std::uint64_t at = offset + put;
      ov.Offset = static_cast<DWORD>(at);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    }
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - put, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(impl_->h, data.data() + put, chunk, &n, &ov)) {
      return sysError("write", impl_->path, ::GetLastError());
    }
    put += n;
  }
  return Ok();
}

Result<Attrs> File::Stat() { return statHandle(impl_->h, impl_->path); }

Status File::SetStat(const Attrs& a) { return applyAttrs(impl_->h, impl_->path, a); }

Status File::Sync() {
  if (!::FlushFileBuffers(impl_->h)) return sysError("fsync", impl_->path, ::GetLastError());
  return Ok();
}

Result<VfsStats> File::StatVfs() {
  std::wstring final_path(MAX_PATH + 1, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(impl_->h, final_path.data(),
                                        static_cast<DWORD>(final_path.size()), 0);
  if (n == 0) return sysError("fstatvfs", impl_->path, ::GetLastError());
  if (n >= final_path.size()) {
    final_path.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(impl_->h, final_path.data(),
                                    static_cast<DWORD>(final_path.size()), 0);
    if (n == 0) return sysError("fstatvfs", impl_->path, ::GetLastError());
  }
  final_path.resize(n);
  return volumeStats(final_path, impl_->path);
}

Status File::Close() {
  HANDLE h = impl_->h;
  impl_->h = INVALID_HANDLE_VALUE;
  if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) {
    return sysError("close", impl_->path, ::GetLastError());
  }
  return Ok();
}

// ---- Dir

struct Dir::Impl {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW first{};
  bool has_first = false;
  std::string path;
  ~Impl() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }
};

Dir::Dir(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
Dir::~Dir() = default;

Result<std::vector<DirEntry>> Dir::Next(std::size_t max) {
  std::vector<DirEntry> out;
  while (out.size() < max && impl_->find != INVALID_HANDLE_VALUE) {
    WIN32_FIND_DATAW d{};
    if (impl_->has_first) {
      d = impl_->first;
      impl_->has_first = false;
    } else if (!::FindNextFileW(impl_->find, &d)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_NO_MORE_FILES) return sysError("readdir", impl_->path, err);
      ::FindClose(impl_->find);
      impl_->find = INVALID_HANDLE_VALUE;
      break;
    }
    bool symlink = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                   d.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
    DirEntry e;
    e.name = FromWide(d.cFileName);
    std::uint64_t size = (std::uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
    e.attrs = makeAttrs(d.dwFileAttributes, symlink, size, d.ftLastAccessTime, d.ftLastWriteTime);
    out.push_back(std::move(e));
  }
  return out;
}

// ---- FileSystem

Result<FileSystem> FileSystem::Create(std::string_view working_dir) {
  std::wstring w;
  std::string dir(working_dir);
  if (!toWide(dir, w)) return sysError("working directory", dir, ERROR_NO_UNICODE_TRANSLATION);
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return sysError("working directory", dir, ::GetLastError());
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0) return sysError("working directory", dir, ::GetLastError());
  full.resize(n);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  DWORD attrs = ::GetFileAttributesW(full.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("working directory", dir, ::GetLastError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return sysError("working directory", dir, ERROR_DIRECTORY);
  std::string native = FromWide(full);
  if (!isDriveAbsolute(native)) {
    // UNC shares have no drive for "/x" paths to fall back on.
    return FsError(SSH_FX_FAILURE, str("working directory ", dir, ": not on a drive"));
  }
  return FileSystem(clientForm(native), native);
}

Result<File> FileSystem::Open(std::string_view path, std::uint32_t pflags,
                              const Attrs& attrs) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("open", path, ::GetLastError());
  DWORD access = 0;
  if (pflags & SSH_FXF_READ) access |= GENERIC_READ;
  if (pflags & (SSH_FXF_WRITE | SSH_FXF_APPEND)) access |= GENERIC_WRITE;
  if (access == 0) access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if (pflags & SSH_FXF_CREAT) {
    if (pflags & SSH_FXF_EXCL) {
      disposition = CREATE_NEW;
    } else if (pflags & SSH_FXF_TRUNC) {
      disposition = CREATE_ALWAYS;
    } else {
      disposition = OPEN_ALWAYS;
    }
  } else if (pflags & SSH_FXF_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if ((pflags & SSH_FXF_CREAT) && attrs.Has(SSH_FILEXFER_ATTR_PERMISSIONS) &&
      !(attrs.permissions & 0200)) {
    flags = FILE_ATTRIBUTE_READONLY;
  }
  HANDLE h =
      ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("open", path, ::GetLastError());
  auto impl = std::make_unique<File::Impl>();
  impl->h = h;
  impl->append = (pflags & SSH_FXF_APPEND) != 0;
  impl->path = std::string(path);
  return File(std::move(impl));
}

Result<Dir> FileSystem::OpenDir(std::string_view path) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("opendir", path, ::GetLastError());
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("opendir", path, ::GetLastError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return sysError("opendir", path, ERROR_DIRECTORY);
  std::wstring pattern = p;
  if (pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  auto impl = std::make_unique<Dir::Impl>();
  impl->path = std::string(path);
  impl->find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &impl->first,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (impl->find == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return sysError("opendir", path, err);  // else: empty
  } else {
    impl->has_first = true;
  }
  return Dir(std::move(impl));
}

Result<Attrs> FileSystem::Stat(std::string_view path) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("stat", path, ::GetLastError());
  HANDLE h = openMeta(p, FILE_READ_ATTRIBUTES, false);
  if (h == INVALID_HANDLE_VALUE) return sysError("stat", path, ::GetLastError());
  auto a = statHandle(h, std::string(path));
  ::CloseHandle(h);
  return a;
}

Result<Attrs> FileSystem::LStat(std::string_view path) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("lstat", path, ::GetLastError());
  HANDLE h = openMeta(p, FILE_READ_ATTRIBUTES, true);
  if (h == INVALID_HANDLE_VALUE) return sysError("lstat", path, ::GetLastError());
  auto a = statHandle(h, std::string(path));
  ::CloseHandle(h);
  return a;
}

Status FileSystem::SetStat(std::string_view path, const Attrs& a) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("setstat", path, ::GetLastError());
  DWORD access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  if (a.Has(SSH_FILEXFER_ATTR_SIZE)) access |= GENERIC_WRITE;
  HANDLE h = openMeta(p, access, false);
  if (h == INVALID_HANDLE_VALUE) return sysError("setstat", path, ::GetLastError());
  Status s = applyAttrs(h, std::string(path), a);
  ::CloseHandle(h);
  return s;
}

Status FileSystem::Remove(std::string_view path) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("remove", path, ::GetLastError());
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("remove", path, ::GetLastError());
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    // A link to a directory is removed like a file; a real directory needs rmdir.
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return FsError(SSH_FX_FAILURE, str("remove ", path, ": is a directory"));
    }
    if (!::RemoveDirectoryW(p.c_str())) return sysError("remove", path, ::GetLastError());
    return Ok();
  }
  if (!::DeleteFileW(p.c_str())) return sysError("remove", path, ::GetLastError());
  return Ok();
}

Status FileSystem::Mkdir(std::string_view path, const Attrs&) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("mkdir", path, ::GetLastError());
  if (!::CreateDirectoryW(p.c_str(), nullptr)) return sysError("mkdir", path, ::GetLastError());
  return Ok();
}

Status FileSystem::Rmdir(std::string_view path) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("rmdir", path, ::GetLastError());
  if (!::RemoveDirectoryW(p.c_str())) return sysError("rmdir", path, ::GetLastError());
  return Ok();
}

Status FileSystem::Rename(std::string_view from, std::string_view to, bool replace) const {
  std::wstring a, b;
  if (!widePath(native_home_, from, a) || !widePath(native_home_, to, b)) {
    return sysError("rename", from, ::GetLastError());
  }
  if (!::MoveFileExW(a.c_str(), b.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    return sysError("rename", from, ::GetLastError());
  }
  return Ok();
}

Result<std::string> FileSystem::ReadLink(std::string_view path) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("readlink", path, ::GetLastError());
  HANDLE h = openMeta(p, FILE_READ_ATTRIBUTES, true);
  if (h == INVALID_HANDLE_VALUE) return sysError("readlink", path, ::GetLastError());
  std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  BOOL ok = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                              static_cast<DWORD>(buf.size()), &n, nullptr);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return sysError("readlink", path, err);
  SymlinkReparse hdr{};
  if (n < sizeof hdr) return sysError("readlink", path, ERROR_NOT_A_REPARSE_POINT);
  std::memcpy(&hdr, buf.data(), sizeof hdr);
  if (hdr.tag != IO_REPARSE_TAG_SYMLINK)
    return sysError("readlink", path, ERROR_NOT_A_REPARSE_POINT);
  std::size_t base = sizeof hdr;
  // The print name is the form the link was made with; the substitute name
  // carries the "\??\" prefix of the object manager.
  std::size_t off = hdr.print_offset, len = hdr.print_length;
  if (len == 0) {
    off = hdr.substitute_offset;
    len = hdr.substitute_length;
  }
  if (base + off + len > n) return sysError("readlink", path, ERROR_INVALID_DATA);
  std::wstring target(len / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buf.data() + base + off, target.size() * sizeof(wchar_t));
  if (target.rfind(L"\\??\\", 0) == 0) target.erase(0, 4);
  std::string out = FromWide(target);
  if (hdr.flags & kSymlinkRelative) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
    return out;
  }
  return clientForm(out);
}

Status FileSystem::Symlink(std::string_view target, std::string_view link) const {
  std::wstring l, t;
  if (!widePath(native_home_, link, l)) return sysError("symlink", link, ::GetLastError());
  // The target is stored as given: relative targets stay relative to the link.
  std::string native_target(target);
  if (native_target.size() >= 3 && native_target[0] == '/' &&
      isDriveAbsolute(std::string_view(native_target).substr(1))) {
    native_target.erase(0, 1);
  }
  for (char& c : native_target) {
    if (c == '/') c = '\\';
  }
  if (!toWide(native_target, t)) return sysError("symlink", link, ERROR_NO_UNICODE_TRANSLATION);
  // Windows needs to know whether the link names a directory.
  std::wstring resolved = t;
  if (!isDriveAbsolute(native_target) && !native_target.starts_with("\\")) {
    std::size_t slash = l.find_last_of(L'\\');
    resolved = (slash == std::wstring::npos ? std::wstring() : l.substr(0, slash + 1)) + t;
  }
  DWORD attrs = ::GetFileAttributesW(resolved.c_str());
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  if (!::CreateSymbolicLinkW(l.c_str(), t.c_str(), flags)) {
    return sysError("symlink", link, ::GetLastError());
  }
  return Ok();
}

Status FileSystem::Link(std::string_view existing, std::string_view link) const {
  std::wstring a, b;
  if (!widePath(native_home_, existing, a) || !widePath(native_home_, link, b)) {
    return sysError("link", link, ::GetLastError());
  }
  if (!::CreateHardLinkW(b.c_str(), a.c_str(), nullptr)) {
    return sysError("link", link, ::GetLastError());
  }
  return Ok();
}

Result<std::string> FileSystem::RealPath(std::string_view path) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("realpath", path, ::GetLastError());
  DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return sysError("realpath", path, ::GetLastError());
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
  if (n == 0) return sysError("realpath", path, ::GetLastError());
  full.resize(n);
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  // Like POSIX: the last component may be missing, its parent may not.
  if (::GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return sysError("realpath", path, err);
    std::size_t slash = full.find_last_of(L'\\');
    std::wstring parent = full.substr(0, slash == 2 ? 3 : slash);
    if (slash == std::wstring::npos ||
        ::GetFileAttributesW(parent.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return sysError("realpath", path, ERROR_PATH_NOT_FOUND);
    }
  }
  return clientForm(FromWide(full));
}

Result<VfsStats> FileSystem::StatVfs(std::string_view path) const {
  std::wstring p;
  if (!widePath(native_home_, path, p)) return sysError("statvfs", path, ::GetLastError());
  return volumeStats(p, std::string(path));
}

std::tm LocalTime(std::int64_t t) {
  std::tm out{};
  std::time_t tt = static_cast<std::time_t>(t);
  ::localtime_s(&out, &tt);
  return out;
}

}  // namespace vq::sftp
