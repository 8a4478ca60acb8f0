/*
 * Lets minizip treat part of an already open stdio stream as a whole file. openWindow returns the
 * window's own address, which the other callbacks get back as their stream. Offsets are shifted by
 * base on the way in and out, and the stream's own position is the only cursor.
 */
#include "generator/window_io.h"

namespace {

FileWindow& windowOf(voidpf stream) { return *static_cast<FileWindow*>(stream); }

voidpf ZCALLBACK openWindow(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK readWindow(voidpf, voidpf stream, void* buf, uLong size) {
  FileWindow& w = windowOf(stream);
  // With limit 100, a read of 64 at 90 is cut to 10 bytes, and one at 100 returns 0, like end of
  // file.
  if (w.limit >= 0) {
    off_t at = ftello(w.file) - w.base;
    if (at >= w.limit) return 0;
    if (static_cast<off_t>(size) > w.limit - at) size = static_cast<uLong>(w.limit - at);
  }
  return fread(buf, 1, size, w.file);
}

uLong ZCALLBACK writeWindow(voidpf, voidpf stream, const void* buf, uLong size) {
  return fwrite(buf, 1, size, windowOf(stream).file);
}

ZPOS64_T ZCALLBACK tellWindow(voidpf, voidpf stream) {
  FileWindow& w = windowOf(stream);
  off_t at = ftello(w.file);
  // Failure is tested before base comes off, which would disguise the -1.
  return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at - w.base);
}

long ZCALLBACK seekWindow(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  FileWindow& w = windowOf(stream);
  // The offset arrives unsigned; as a signed value, a wrapped one steps backwards.
  off_t delta = static_cast<off_t>(offset);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      return fseeko(w.file, w.base + delta, SEEK_SET);
    case ZLIB_FILEFUNC_SEEK_CUR:
      return fseeko(w.file, delta, SEEK_CUR);
    case ZLIB_FILEFUNC_SEEK_END:
      return w.limit >= 0 ? fseeko(w.file, w.base + w.limit + delta, SEEK_SET)
                          : fseeko(w.file, delta, SEEK_END);
  }
  return -1;
}

// Only flushes: the stream was opened elsewhere and stays open.
int ZCALLBACK closeWindow(voidpf, voidpf stream) { return fflush(windowOf(stream).file); }

int ZCALLBACK errorWindow(voidpf, voidpf stream) { return ferror(windowOf(stream).file); }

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
  // Held by pointer, so the window must outlive the archive handle.
  functions.opaque = &window;
  return functions;
}
