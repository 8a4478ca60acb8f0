/*
 * Lets minizip read and write a stretch of an already open descriptor as if it were a file of its
 * own. windowFunctions puts the window's address in `opaque`, openWindow returns it as the stream,
 * and the other callbacks get their state back from there. Reads and writes go to explicit offsets
 * from the window's own position, so the descriptor's file offset is neither used nor moved. The
 * window must outlive the handle opened over it.
 */
#include "generator/pack/file_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

FileWindow& windowOf(voidpf stream) { return *static_cast<FileWindow*>(stream); }

voidpf ZCALLBACK openWindow(voidpf opaque, const void*, int) { return opaque; }

ssize_t readFully(FileWindow& w, char* buffer, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(w.fd, buffer + done, size - done, w.base + at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      w.savedErrno = errno;
      // Bytes read before the error are still handed over; the error itself stays in savedErrno
      // for errorWindow.
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

uLong ZCALLBACK readWindow(voidpf, voidpf stream, void* buf, uLong size) {
  FileWindow& w = windowOf(stream);
  if (w.limit >= 0) {
    if (w.position >= w.limit) return 0;
    // With a limit of 100 and the position at 90, a request for 16 bytes becomes one for 10.
    size = static_cast<uLong>(std::min<off_t>(size, w.limit - w.position));
  }
  char* out = static_cast<char*>(buf);
  const off_t aheadEnd = w.readAheadStart + static_cast<off_t>(w.readAheadLength);
  // The buffer serves a request only when it holds the whole of it; otherwise it is refilled from
  // the current position.
  if (w.position < w.readAheadStart || w.position + static_cast<off_t>(size) > aheadEnd) {
    // A large read goes straight to the caller's memory and leaves the buffer as it was, still
    // valid for its own range.
    if (size >= FileWindow::kReadAheadSize) {
      ssize_t n = readFully(w, out, size, w.position);
      if (n < 0) return 0;
      w.position += n;
      return static_cast<uLong>(n);
    }
    size_t want = FileWindow::kReadAheadSize;
    if (w.limit >= 0) want = static_cast<size_t>(std::min<off_t>(want, w.limit - w.position));
    ssize_t n = readFully(w, w.readAhead, want, w.position);
    w.readAheadStart = w.position;
    // After a failed read the buffer counts as empty, so the copy below yields 0 bytes.
    w.readAheadLength = n > 0 ? static_cast<size_t>(n) : 0;
  }
  size_t offset = static_cast<size_t>(w.position - w.readAheadStart);
  size_t available = w.readAheadLength > offset ? w.readAheadLength - offset : 0;
  size_t n = std::min<size_t>(size, available);
  memcpy(out, w.readAhead + offset, n);
  w.position += static_cast<off_t>(n);
  return static_cast<uLong>(n);
}

uLong ZCALLBACK writeWindow(voidpf, voidpf stream, const void* buf, uLong size) {
  FileWindow& w = windowOf(stream);
  // The write may overlap what was read ahead, so the buffer is dropped and the next read goes to
  // the file.
  w.readAheadLength = 0;
  const char* data = static_cast<const char*>(buf);
  uLong done = 0;
  while (done < size) {
    ssize_t n = pwrite(w.fd, data + done, size - done, w.base + w.position);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      w.savedErrno = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<uLong>(n);
    w.position += n;
  }
  // Only ever raised, so going back to rewrite an earlier header does not lose the furthest end.
  w.end = std::max(w.end, w.position);
  return done;
}

ZPOS64_T ZCALLBACK tellWindow(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(windowOf(stream).position);
}

long ZCALLBACK seekWindow(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  FileWindow& w = windowOf(stream);
  // The unsigned offset becomes signed here, so a step backwards arrives as a negative delta.
  off_t delta = static_cast<off_t>(offset);
  off_t target;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      target = delta;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      target = w.position + delta;
      break;
    case ZLIB_FILEFUNC_SEEK_END: {
      off_t size = w.limit;
      if (size < 0) {
        struct stat st;
        if (fstat(w.fd, &st) != 0) return -1;
        size = st.st_size - w.base;
      }
      target = size + delta;
      break;
    }
    default:
      return -1;
  }
  if (target < 0) return -1;
  w.position = target;
  return 0;
}

// The descriptor stays open: it belongs to whoever filled in the window.
int ZCALLBACK closeWindow(voidpf, voidpf) { return 0; }

int ZCALLBACK errorWindow(voidpf, voidpf stream) { return windowOf(stream).savedErrno != 0; }

}  // namespace

zlib_filefunc64_def windowFunctions(FileWindow& window) {
  zlib_filefunc64_def functions = {};
  functions.zopen64_file = openWindow;
  functions.zread_file = readWindow;
  functions.zwrite_file = writeWindow;
  functions.ztell64_file = tellWindow;
  functions.zseek64_file = seekWindow;
  functions.zclose_file = closeWindow;
  functions.zerror_file = errorWindow;
  functions.opaque = &window;
  return functions;
}
