#include "launcher/lean_heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// In front of every block. A block of a size class has no mapping length.
struct alignas(16) Header {
  size_t capacity;
  size_t mapLength;
};

// Classes: 16 to 128 bytes by 16, then four a doubling up to kLargestClass.
constexpr size_t kLargestClass = size_t{256} << 10;
constexpr int kClasses = 8 + 4 * 11;  // 2^7 .. 2^18
constexpr size_t kChunk = size_t{2} << 20;

struct FreeBlock {
  FreeBlock* next;
};

FreeBlock* freeLists[kClasses];
char* bumpNext = nullptr;
char* bumpEnd = nullptr;

int classOf(size_t size) {
  if (size <= 128) return size == 0 ? 0 : static_cast<int>((size - 1) / 16);
  const int bits = 63 - __builtin_clzll(static_cast<unsigned long long>(size - 1));
  const int quarter = static_cast<int>(((size - 1) >> (bits - 2)) & 3);
  return 8 + (bits - 7) * 4 + quarter;
}

size_t capacityOf(int index) {
  if (index < 8) return static_cast<size_t>(index + 1) * 16;
  const int bits = 7 + (index - 8) / 4;
  return static_cast<size_t>(5 + (index - 8) % 4) << (bits - 2);
}

size_t pageSize() {
  static size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t roundUp(size_t value, size_t unit) { return (value + unit - 1) & ~(unit - 1); }

// `length` bytes of fresh zero pages, or nullptr with ENOMEM.
void* mapArea(size_t length) {
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area != MAP_FAILED) return area;
  errno = ENOMEM;
  return nullptr;
}

Header* headerOf(const void* block) {
  return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(block)) -
                                   sizeof(Header));
}

void* mapped(size_t size) {
  if (size > SIZE_MAX - sizeof(Header) - pageSize()) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t length = roundUp(size + sizeof(Header), pageSize());
  void* area = mapArea(length);
  if (area == nullptr) return nullptr;
  Header* header = static_cast<Header*>(area);
  header->capacity = length - sizeof(Header);
  header->mapLength = length;
  return header + 1;
}

void* fromClass(int index) {
  if (FreeBlock* block = freeLists[index]) {
    freeLists[index] = block->next;
    return block;
  }
  const size_t need = sizeof(Header) + capacityOf(index);
  if (bumpNext == nullptr || static_cast<size_t>(bumpEnd - bumpNext) < need) {
    void* area = mapArea(kChunk);
    if (area == nullptr) return nullptr;
    bumpNext = static_cast<char*>(area);
    bumpEnd = bumpNext + kChunk;
  }
  Header* header = reinterpret_cast<Header*>(bumpNext);
  bumpNext += need;
  header->capacity = capacityOf(index);
  header->mapLength = 0;
  return header + 1;
}

}  // namespace

void* heapAllocate(size_t size) {
  return size <= kLargestClass ? fromClass(classOf(size)) : mapped(size);
}

void* heapAllocateZeroed(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = heapAllocate(total);
  // A new mapping is zero already.
  if (block != nullptr && headerOf(block)->mapLength == 0) memset(block, 0, total);
  return block;
}

void* heapAllocateAligned(size_t alignment, size_t size) {
  if (alignment <= alignof(Header)) return heapAllocate(size);
  // A mapping of its own, its header just before the aligned address and
  // the pages in front of that header given back.
  const size_t page = pageSize();
  if (size > SIZE_MAX / 2 || alignment > SIZE_MAX / 4) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t length = roundUp(size + sizeof(Header) + alignment, page) + page;
  void* area = mapArea(length);
  if (area == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(area);
  const uintptr_t aligned = roundUp(start + sizeof(Header), alignment);
  const uintptr_t base = (aligned - sizeof(Header)) & ~(page - 1);
  if (base > start) munmap(area, base - start);
  Header* header = reinterpret_cast<Header*>(aligned - sizeof(Header));
  header->mapLength = start + length - base;
  header->capacity = start + length - aligned;
  return reinterpret_cast<void*>(aligned);
}

void heapRelease(void* block) {
  if (block == nullptr) return;
  Header* header = headerOf(block);
  if (header->mapLength != 0) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(header) & ~(pageSize() - 1);
    munmap(reinterpret_cast<void*>(base), header->mapLength);
    return;
  }
  FreeBlock* freed = static_cast<FreeBlock*>(block);
  const int index = classOf(header->capacity);
  freed->next = freeLists[index];
  freeLists[index] = freed;
}

void* heapResize(void* block, size_t size) {
  if (block == nullptr) return heapAllocate(size);
  if (size == 0) {
    heapRelease(block);
    return nullptr;
  }
  Header* header = headerOf(block);
  // Kept where it is while it fits and is no more than twice the need.
  if (size <= header->capacity && (header->capacity / 2 < size || header->capacity <= 16))
    return block;
  // A large mapping grows or shrinks in place where the kernel can.
  const uintptr_t headerAt = reinterpret_cast<uintptr_t>(header);
  if (header->mapLength != 0 && (headerAt & (pageSize() - 1)) == 0 && size > kLargestClass &&
      size <= SIZE_MAX - sizeof(Header) - pageSize()) {
    const size_t length = roundUp(size + sizeof(Header), pageSize());
    void* area = mremap(header, header->mapLength, length, MREMAP_MAYMOVE);
    if (area == MAP_FAILED) {
      errno = ENOMEM;
      return nullptr;
    }
    Header* moved = static_cast<Header*>(area);
    moved->capacity = length - sizeof(Header);
    moved->mapLength = length;
    return moved + 1;
  }
  void* fresh = heapAllocate(size);
  if (fresh == nullptr) return nullptr;
  memcpy(fresh, block, size < header->capacity ? size : header->capacity);
  heapRelease(block);
  return fresh;
}

size_t heapUsableSize(const void* block) {
  return block == nullptr ? 0 : headerOf(block)->capacity;
}
