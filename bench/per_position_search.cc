// The trailer search done the plain way, one seek and one 32-byte read per
// position, for comparison with the stub's block reads. Prints positions/s.
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  fseeko(f, 0, SEEK_END);
  long long size = ftello(f);
  const char marker[] = "QZV_SFX_LAYOUT_VER";
  auto start = std::chrono::steady_clock::now();
  long long examined = 0;
  for (long long p = size - 32; p > 0; --p, ++examined) {
    char window[33] = {};
    fseeko(f, p, SEEK_SET);
    if (fread(window, 1, 32, f) != 32) return 1;
    if (strcmp(window, marker) == 0) break;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%lld positions in %.3f s: %.0f positions/s\n", examined, seconds, examined / seconds);
  return 0;
}
