// The static stub's memory allocator (launcher/lean_runtime.cc makes these
// malloc, free and the rest). glibc's own carries its printf along (its
// statistics print through it), and with it floating point, wide
// characters, locales, iconv and the dynamic loader: most of a static
// program's size. The stub runs one thread, briefly, so this one keeps a
// free list per size class and never gives small blocks back; large ones
// are mappings of their own.
#pragma once

#include <cstddef>

void* heapAllocate(size_t size);
void* heapAllocateZeroed(size_t count, size_t size);
// `alignment` a power of two.
void* heapAllocateAligned(size_t alignment, size_t size);
void* heapResize(void* block, size_t size);
void heapRelease(void* block);
size_t heapUsableSize(const void* block);
