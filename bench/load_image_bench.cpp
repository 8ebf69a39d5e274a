// Image load speed: load_image against a plain fscanf("%i") loop on the same generated
// image_hand.txt, side by side in one run. Prints both times, the bare file read and the ratio.
//
//   load_image_bench [repetitions [image file]]    (default 9 repetitions of a generated image;
//                                                  the best of each is printed)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "communication.h"

namespace {

constexpr int image_numbers = image_columns * image_samples;

// Rows as the image maker writes them: mostly noise of a few counts around zero, about as many
// negative as positive, some echoes of a few hundred, one row of 64 per line of text.
void write_image_file(const char* path) {
  std::mt19937 rng(20240601);
  std::normal_distribution<float> speckle(0.0f, 1.5f);
  std::uniform_int_distribution<int> reflector(-400, 400);
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::perror("image file");
    std::exit(1);
  }
  for (int i = 0; i < image_samples; ++i) {
    for (int j = 0; j < image_columns; ++j) {
      const int v = rng() % 40 == 0 ? reflector(rng) : static_cast<int>(std::lround(speckle(rng)));
      std::fprintf(f, j + 1 < image_columns ? "%i " : "%i\n", v);
    }
  }
  std::fclose(f);
}

// The plain loop the image was once read with.
std::vector<int32_t> fscanf_load() {
  std::vector<int32_t> image(image_numbers);
  FILE* f = std::fopen("image_hand.txt", "r");
  int holder = 0;
  for (int i = 0; i < image_samples; ++i) {
    for (int j = 0; j < image_columns; ++j) {
      if (std::fscanf(f, "%i", &holder) == 0) std::printf("error loop i = %i, j = %i\n", i, j);
      image[j * image_samples + i] = holder;
    }
  }
  std::fclose(f);
  return image;
}

size_t bare_read() {
  FILE* f = std::fopen("image_hand.txt", "r");
  std::vector<char> buffer(1 << 20);
  size_t total = 0;
  for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) total += got;
  std::fclose(f);
  return total;
}

template <typename F>
double time_ms(F&& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  char dir[] = "/tmp/load_image_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("temporary directory");
    return 1;
  }
  const std::string file = std::string(dir) + "/image_hand.txt";
  if (argc > 2) {
    char* target = realpath(argv[2], nullptr);
    const bool linked = target != nullptr && symlink(target, file.c_str()) == 0;
    std::free(target);
    if (!linked) {
      std::perror(argv[2]);
      return 1;
    }
  } else {
    write_image_file(file.c_str());
  }
  if (chdir(dir) != 0) {
    std::perror("temporary directory");
    return 1;
  }
  const size_t bytes = bare_read();

  std::vector<int32_t> reference;
  emulated_image image;
  // Taken in turns, so that a change in the machine's load falls on both alike; the best of each.
  double read_ms = 1e300;
  double fscanf_ms = 1e300;
  double load_ms = 1e300;
  for (int r = 0; r < repetitions; ++r) {
    read_ms = std::min(read_ms, time_ms([] { bare_read(); }));
    fscanf_ms = std::min(fscanf_ms, time_ms([&] { reference = fscanf_load(); }));
    load_ms = std::min(load_ms, time_ms([&] { image = load_image(); }));
  }

  const bool same = std::equal(reference.begin(), reference.end(), image.get());
  std::printf("image file: %zu bytes, %d numbers\n", bytes, image_numbers);
  std::printf("bare fread of the file: %8.2f ms\n", read_ms);
  std::printf("fscanf(\"%%i\") loop:     %8.2f ms  (%.1f ns per number)\n", fscanf_ms, fscanf_ms * 1e6 / image_numbers);
  std::printf("load_image:             %8.2f ms  (%.1f ns per number)\n", load_ms, load_ms * 1e6 / image_numbers);
  std::printf("speed-up over the fscanf loop: %.1f x\n", fscanf_ms / load_ms);
  std::printf("images agree: %s\n", same ? "yes" : "NO");

  std::remove("image_hand.txt");
  chdir("/");
  rmdir(dir);
  return same ? 0 : 1;
}
