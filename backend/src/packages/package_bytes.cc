#include "packages/package_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tandrel {
namespace {

// Capacity of the first mapping when the source does not tell its size.
constexpr size_t kFirstCapacity = size_t{1} << 20;
// Largest single read(2); the kernel caps a read near 2 GiB anyway.
constexpr size_t kMaxRead = size_t{1} << 30;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundUpToPage(size_t n) {
  const size_t page = PageSize();
  return (n + page - 1) / page * page;
}

// A growing anonymous mapping.  Pages that were never written are reserved
// address space only: they count neither as resident memory nor, thanks to
// MAP_NORESERVE, against the commit limit.
class Growable {
 public:
  Growable() = default;
  Growable(const Growable&) = delete;
  Growable& operator=(const Growable&) = delete;
  ~Growable() {
    if (data_ != nullptr) munmap(data_, capacity_);
  }

  // Makes room for at least `min_capacity` bytes, at least doubling the
  // current capacity.  Growth moves page table entries, never the bytes.
  bool Reserve(size_t min_capacity) {
    if (min_capacity <= capacity_) return true;
    const size_t want = RoundUpToPage(std::max(min_capacity, capacity_ * 2));
    void* p;
    if (data_ == nullptr) {
      p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    } else {
      p = mremap(data_, capacity_, want, MREMAP_MAYMOVE);
    }
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = want;
    return true;
  }

  char* data() { return data_; }
  size_t capacity() const { return capacity_; }

  // Trims the mapping to the pages that hold `size` bytes, makes them
  // read-only and hands them over.  Leaves this object empty.
  void Release(size_t size, char** data, size_t* mapped) {
    const size_t keep = RoundUpToPage(size);
    if (keep < capacity_) munmap(data_ + keep, capacity_ - keep);
    if (keep == 0) {
      data_ = nullptr;
    } else {
      mprotect(data_, keep, PROT_READ);
    }
    *data = data_;
    *mapped = keep;
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

std::string ReadError(std::string_view name, int err) {
  return "read " + std::string(name) + ": " + base::ErrnoText(err);
}

}  // namespace

PackageBytes::~PackageBytes() {
  if (data_ != nullptr) munmap(data_, mapped_);
}

base::Result<std::shared_ptr<const PackageBytes>> PackageBytes::ReadFd(int fd, std::string_view name) {
  // A regular file tells how much is left; one byte more lets the final
  // zero-length read land without growing the mapping.
  size_t first = kFirstCapacity;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset >= 0 && st.st_size >= offset) first = static_cast<size_t>(st.st_size - offset) + 1;
  }

  Growable buf;
  if (!buf.Reserve(first)) return base::Fail(ReadError(name, errno));
  size_t size = 0;
  for (;;) {
    if (size == buf.capacity() && !buf.Reserve(size + 1)) return base::Fail(ReadError(name, errno));
    const size_t room = std::min(buf.capacity() - size, kMaxRead);
    const ssize_t n = read(fd, buf.data() + size, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ReadError(name, errno));
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }

  std::shared_ptr<PackageBytes> out(new PackageBytes());
  buf.Release(size, &out->data_, &out->mapped_);
  out->size_ = size;
  return out;
}

base::Result<std::shared_ptr<const PackageBytes>> PackageBytes::ReadFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
  auto result = ReadFd(fd, path);
  close(fd);
  return result;
}

std::shared_ptr<const PackageBytes> PackageBytes::FromString(std::string_view bytes) {
  Growable buf;
  if (!bytes.empty()) {
    if (!buf.Reserve(bytes.size())) throw std::bad_alloc();
    std::memcpy(buf.data(), bytes.data(), bytes.size());
  }
  std::shared_ptr<PackageBytes> out(new PackageBytes());
  buf.Release(bytes.size(), &out->data_, &out->mapped_);
  out->size_ = bytes.size();
  return out;
}

}  // namespace tandrel
