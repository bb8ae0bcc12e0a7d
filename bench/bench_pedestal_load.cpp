// Native loading of a 4 x 512 x 64 pedestal set from its stored form (gzip + pickle), in the
// two shapes Python code writes it (nested lists of floats, and a NumPy float32 array), beside
// Python's own gzip.decompress + pickle.loads of the same bytes, timed in the same run.
//
// Needs python3 with NumPy to write the inputs and time the baseline. Prints
// "name: value unit" lines; the goal is native not slower than Python for either form.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "acq/pedestal.h"

namespace fs = std::filesystem;

namespace {

struct Inputs {
  fs::path dir;
  std::string nested;  // gzip bytes
  std::string numpy;

  Inputs() {
    std::string templ = (fs::temp_directory_path() / "tarn-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    dir = templ;
    const std::string script = fmt::format(
        "import gzip, pickle, numpy as np\n"
        "rng = np.random.default_rng(1)\n"
        "a = (rng.random((4, 512, 64)) * 100 + 400).astype('float32')\n"
        "open('{0}/nested.gz', 'wb').write(gzip.compress(pickle.dumps({{'data': a.tolist()}}, "
        "protocol=4), mtime=0))\n"
        "open('{0}/numpy.gz', 'wb').write(gzip.compress(pickle.dumps({{'data': a}}, protocol=4), "
        "mtime=0))\n",
        dir.string());
    run_python(script);
    nested = read(dir / "nested.gz");
    numpy = read(dir / "numpy.gz");
  }
  ~Inputs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void run_python(const std::string& script) const {
    std::ofstream(dir / "script.py") << script;
    if (std::system(fmt::format("python3 '{}'", (dir / "script.py").string()).c_str()) != 0) {
      std::cerr << "python3 with numpy is needed to write the inputs\n";
      std::exit(1);
    }
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

Inputs& inputs() {
  static Inputs i;
  return i;
}

void load(benchmark::State& state, const std::string& gz) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(gz.data()),
                                            gz.size());
  for (auto _ : state) {
    auto p = tarn::pedestals_from_gzip(bytes);
    if (!p || p->data.size() != 4 || p->data[3].size() != 512 || p->data[3][511].size() != 64)
      state.SkipWithError("pedestals did not load");
    benchmark::DoNotOptimize(p);
  }
}

void BM_NativeNested(benchmark::State& state) { load(state, inputs().nested); }
void BM_NativeNumpy(benchmark::State& state) { load(state, inputs().numpy); }
BENCHMARK(BM_NativeNested)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeNumpy)->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU seconds per load, best of 5 repeats of a batch of about 0.2 s: the same method as the
// Python side below (timeit with process_time), so that a busy machine, which stretches
// wall-clock time unevenly, does not decide the comparison. Both sides are single-threaded.
double native_best(const std::string& gz) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(gz.data()),
                                            gz.size());
  auto batch = [&](int n) {
    const double t0 = process_cpu_seconds();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(tarn::pedestals_from_gzip(bytes));
    return process_cpu_seconds() - t0;
  };
  int n = 1;
  while (batch(n) < 0.2) n *= 2;
  double best = 1e9;
  for (int r = 0; r < 5; ++r) best = std::min(best, batch(n) / n);
  return best;
}

// Best-of-repeats CPU seconds per gzip.decompress + pickle.loads in Python, for each form.
std::map<std::string, double> python_best() {
  const auto& in = inputs();
  in.run_python(
      fmt::format("import gzip, pickle, time, timeit\n"
                  "with open('{0}/python.txt', 'w') as out:\n"
                  "    for name in ('nested', 'numpy'):\n"
                  "        b = open('{0}/' + name + '.gz', 'rb').read()\n"
                  "        load = lambda: pickle.loads(gzip.decompress(b))\n"
                  "        n = 1\n"
                  "        t = timeit.Timer(load, timer=time.process_time)\n"
                  "        while t.timeit(number=n) < 0.2: n *= 2\n"
                  "        out.write(f'{{name}} {{min(t.repeat(number=n, repeat=5)) / n}}\\n')\n",
                  in.dir.string()));
  std::map<std::string, double> result;
  std::ifstream f(in.dir / "python.txt");
  std::string name;
  double s;
  while (f >> name >> s) result[name] = s;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto& in = inputs();
  benchmark::RunSpecifiedBenchmarks();

  // Native and Python alternately, twice, keeping each side's best.
  std::map<std::string, double> native, python;
  for (int round = 0; round < 2; ++round) {
    for (auto [form, gz] : {std::pair{"nested", &in.nested}, std::pair{"numpy", &in.numpy}}) {
      double t = native_best(*gz);
      native[form] = round ? std::min(native[form], t) : t;
    }
    for (const auto& [form, t] : python_best())
      python[form] = round ? std::min(python[form], t) : t;
  }
  std::cout << fmt::format(
      "pedestal_load_nested_bytes: {} bytes\npedestal_load_numpy_bytes: {} bytes\n",
      in.nested.size(), in.numpy.size());
  for (const char* form : {"nested", "numpy"}) {
    std::cout << fmt::format("pedestal_load_{}_native: {:.3f} ms (CPU)\n", form,
                             native[form] * 1e3);
    if (!python.count(form)) continue;
    std::cout << fmt::format("pedestal_load_{}_python: {:.3f} ms (CPU)\n", form,
                             python[form] * 1e3);
    std::cout << fmt::format("pedestal_load_{}_speedup: {:.2f} x (goal >= 1)\n", form,
                             python[form] / native[form]);
  }
  benchmark::Shutdown();
  return 0;
}
