// Native loading of a 4 x 512 x 64 pedestal set from its stored form (gzip + pickle), in the
// two shapes Python code writes it (nested lists of floats, and a NumPy float32 array), beside
// Python's own gzip.decompress + pickle.loads of the same bytes, timed in the same run.
//
// Needs python3 with NumPy to write the inputs and time the baseline. Prints
// "name: value unit" lines; the goal is native not slower than Python for either form.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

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
        "open('{0}/nested.gz', 'wb').write(gzip.compress(pickle.dumps({{'data': a.tolist()}}, protocol=4), mtime=0))\n"
        "open('{0}/numpy.gz', 'wb').write(gzip.compress(pickle.dumps({{'data': a}}, protocol=4), mtime=0))\n",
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
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(gz.data()), gz.size());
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

class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration) seconds[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

// Best-of-repeats seconds per load in Python, for each form.
std::map<std::string, double> python_baseline() {
  const auto& in = inputs();
  const fs::path out = in.dir / "python.txt";
  in.run_python(fmt::format(
      "import gzip, pickle, timeit\n"
      "with open('{0}/python.txt', 'w') as out:\n"
      "    for name in ('nested', 'numpy'):\n"
      "        b = open('{0}/' + name + '.gz', 'rb').read()\n"
      "        n, _ = timeit.Timer(lambda: pickle.loads(gzip.decompress(b))).autorange()\n"
      "        best = min(timeit.repeat(lambda: pickle.loads(gzip.decompress(b)), number=n, repeat=5)) / n\n"
      "        out.write(f'{{name}} {{best}}\\n')\n",
      in.dir.string()));
  std::map<std::string, double> result;
  std::ifstream f(out);
  std::string name;
  double s;
  while (f >> name >> s) result[name] = s;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  inputs();
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto python = python_baseline();
  auto line = [&](const char* form, const char* bench) {
    auto n = reporter.seconds.find(bench);
    auto p = python.find(form);
    if (n != reporter.seconds.end())
      std::cout << fmt::format("pedestal_load_{}_native: {:.3f} ms\n", form, n->second * 1e3);
    if (p != python.end()) std::cout << fmt::format("pedestal_load_{}_python: {:.3f} ms\n", form, p->second * 1e3);
    if (n != reporter.seconds.end() && p != python.end() && n->second > 0)
      std::cout << fmt::format("pedestal_load_{}_speedup: {:.2f} x (goal >= 1)\n", form, p->second / n->second);
  };
  std::cout << fmt::format("pedestal_load_nested_bytes: {} bytes\npedestal_load_numpy_bytes: {} bytes\n",
                           inputs().nested.size(), inputs().numpy.size());
  line("nested", "BM_NativeNested");
  line("numpy", "BM_NativeNumpy");
  benchmark::Shutdown();
  return 0;
}
