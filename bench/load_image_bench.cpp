// Image load speed, side by side in one run: the image maker's image_hand.txt and 1048576 random
// numbers from -32768 to 32767, each read by the plain fscanf("%i") loop, by load_image and by a
// bare fread of the file, with the ratios to the fscanf loop.
//
//   load_image_bench [repetitions [image file ...]]    (default 9 repetitions of the two generated
//                                                      files; the best time of each is printed)
//
// The image maker's file comes from tools/image_maker where the build has it, otherwise from a
// stand-in written here with the same kind of numbers.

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
#include "image_paths.h"

namespace {

constexpr int image_numbers = image_columns * image_samples;

bool write_rows(const char* path, int (*number)(std::mt19937*), uint32_t seed) {
  std::mt19937 rng(seed);
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  for (int i = 0; i < image_samples; ++i)
    for (int j = 0; j < image_columns; ++j) std::fprintf(f, j + 1 < image_columns ? "%i " : "%i\n", number(&rng));
  return std::fclose(f) == 0;
}

// What the image maker writes: noise of a few counts around zero, about as many negative as
// positive, and echoes of a few hundred.
int speckle(std::mt19937* rng) {
  std::normal_distribution<float> noise(0.0f, 1.5f);
  std::uniform_int_distribution<int> reflector(-400, 400);
  return (*rng)() % 40 == 0 ? reflector(*rng) : static_cast<int>(std::lround(noise(*rng)));
}

int random_16_bit(std::mt19937* rng) { return std::uniform_int_distribution<int>(-32768, 32767)(*rng); }

bool write_maker_file(const std::string& path) {
  if (image_maker_path[0] != '\0') {
    const std::string command = std::string(image_maker_emulator) + " " + image_maker_path + " " + path + " >/dev/null";
    if (std::system(command.c_str()) == 0) return true;
    std::fprintf(stderr, "image_maker failed; a stand-in of the same kind is used\n");
  }
  return write_rows(path.c_str(), speckle, 20240601);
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

struct file_figures {
  std::string name;
  size_t bytes = 0;
  double read_ms = 1e300;
  double fscanf_ms = 1e300;
  double load_ms = 1e300;
  bool same = false;
};

// Measures the file that image_hand.txt in the working directory names. The three are taken in
// turns, so that a change in the machine's load falls on all alike; the best of each counts.
file_figures measure(const std::string& name, int repetitions) {
  file_figures f;
  f.name = name;
  f.bytes = bare_read();
  std::vector<int32_t> reference;
  emulated_image image;
  for (int r = 0; r < repetitions; ++r) {
    f.read_ms = std::min(f.read_ms, time_ms([] { bare_read(); }));
    f.fscanf_ms = std::min(f.fscanf_ms, time_ms([&] { reference = fscanf_load(); }));
    f.load_ms = std::min(f.load_ms, time_ms([&] { image = load_image(); }));
  }
  f.same = std::equal(reference.begin(), reference.end(), image.get());
  return f;
}

void print_table(const std::vector<file_figures>& files) {
  const auto row = [&](const char* label, auto cell) {
    std::printf("%-24s", label);
    for (const file_figures& f : files) std::printf("  %-28s", cell(f).c_str());
    std::printf("\n");
  };
  const auto text = [](const char* format, auto... values) {
    char out[64];
    std::snprintf(out, sizeof out, format, values...);
    return std::string(out);
  };
  row("", [](const file_figures& f) { return f.name; });
  row("file", [&](const file_figures& f) { return text("%zu bytes", f.bytes); });
  row("fscanf(\"%i\") loop", [&](const file_figures& f) {
    return text("%8.2f ms %6.1f ns/number", f.fscanf_ms, f.fscanf_ms * 1e6 / image_numbers);
  });
  row("load_image", [&](const file_figures& f) {
    return text("%8.2f ms %6.1f ns/number", f.load_ms, f.load_ms * 1e6 / image_numbers);
  });
  row("bare fread", [&](const file_figures& f) { return text("%8.2f ms", f.read_ms); });
  row("load_image / fscanf", [&](const file_figures& f) { return text("%.1f x faster", f.fscanf_ms / f.load_ms); });
  row("bare fread / fscanf", [&](const file_figures& f) { return text("%.1f x faster", f.fscanf_ms / f.read_ms); });
  row("load_image / fread", [&](const file_figures& f) { return text("%.1f x the time", f.load_ms / f.read_ms); });
  row("images agree", [](const file_figures& f) { return std::string(f.same ? "yes" : "NO"); });
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  char dir[] = "/tmp/load_image_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("temporary directory");
    return 1;
  }
  const std::string link = std::string(dir) + "/image_hand.txt";
  struct named_file {
    std::string name;
    std::string path;
  };
  std::vector<named_file> inputs;
  std::vector<std::string> generated;
  if (argc > 2) {
    for (int k = 2; k < argc; ++k) {
      char* target = realpath(argv[k], nullptr);
      if (target == nullptr) {
        std::perror(argv[k]);
        return 1;
      }
      inputs.push_back({argv[k], target});
      std::free(target);
    }
  } else {
    const std::string maker = std::string(dir) + "/maker.txt";
    const std::string random = std::string(dir) + "/random.txt";
    if (!write_maker_file(maker) || !write_rows(random.c_str(), random_16_bit, 7)) {
      std::perror("image file");
      return 1;
    }
    inputs = {{image_maker_path[0] != '\0' ? "image maker's file" : "image maker's kind", maker},
              {"random -32768..32767", random}};
    generated = {maker, random};
  }
  if (chdir(dir) != 0) {
    std::perror("temporary directory");
    return 1;
  }
  std::vector<file_figures> figures;
  for (const named_file& input : inputs) {
    std::remove(link.c_str());
    if (symlink(input.path.c_str(), link.c_str()) != 0) {
      std::perror(input.path.c_str());
      return 1;
    }
    figures.push_back(measure(input.name, repetitions));
  }
  print_table(figures);

  std::remove(link.c_str());
  for (const std::string& path : generated) std::remove(path.c_str());
  if (chdir("/") != 0 || rmdir(dir) != 0) std::perror(dir);
  for (const file_figures& f : figures)
    if (!f.same) return 1;
  return 0;
}
