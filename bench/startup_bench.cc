// Start-up benchmark: times two programs in the same run, interleaved, many
// runs each, and prints both medians and their ratio (first / second).
//
//   startup_bench [--runs N] [--warmup W] -- PROGRAM ARGS... -- PEER ARGS...
//
// Before timing, both are run once with their standard output captured; the
// outputs must be byte for byte the same (exit status 3 otherwise).  While
// timing, standard output goes to /dev/null.  Each sample is the wall time
// from spawn to the end of waitpid.  A run that exits non-zero fails the
// benchmark (exit status 2).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  std::vector<std::string> argv;
  std::vector<double> ms;
};

// Runs `p`; stdout to `out_fd` (or /dev/null when -1).  Returns the exit
// status, or -1 when it could not start or did not exit normally.
int RunOnce(const Program& p, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Capture(const Program& p, int& status) {
  FILE* tmp = tmpfile();
  if (tmp == nullptr) {
    status = -1;
    return {};
  }
  int fd = fileno(tmp);
  status = RunOnce(p, fd);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  fclose(tmp);
  return out;
}

double Timed(Program& p) {
  auto t0 = Clock::now();
  int st = RunOnce(p, -1);
  auto t1 = Clock::now();
  if (st != 0) {
    std::fprintf(stderr, "%s exited with %d\n", p.argv[0].c_str(), st);
    std::exit(2);
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 500, warmup = 20;
  std::vector<Program> progs;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--warmup" && i + 1 < argc) {
      warmup = std::atoi(argv[++i]);
    } else if (a == "--") {
      progs.emplace_back();
    } else if (!progs.empty()) {
      progs.back().argv.push_back(a);
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--warmup W] -- PROGRAM ARGS... -- PEER ARGS...\n", argv[0]);
      return 64;
    }
  }
  if (progs.size() != 2 || progs[0].argv.empty() || progs[1].argv.empty() || runs < 1) {
    std::fprintf(stderr, "usage: %s [--runs N] [--warmup W] -- PROGRAM ARGS... -- PEER ARGS...\n", argv[0]);
    return 64;
  }

  int s0 = 0, s1 = 0;
  std::string o0 = Capture(progs[0], s0), o1 = Capture(progs[1], s1);
  if (s0 != 0 || s1 != 0) {
    std::fprintf(stderr, "exit statuses %d and %d\n", s0, s1);
    return 2;
  }
  if (o0 != o1) {
    std::fprintf(stderr, "outputs differ:\n--- %s\n%s--- %s\n%s", Join(progs[0].argv).c_str(), o0.c_str(),
                 Join(progs[1].argv).c_str(), o1.c_str());
    return 3;
  }

  for (int w = 0; w < warmup; ++w) {
    Timed(progs[0]);
    Timed(progs[1]);
  }
  for (int r = 0; r < runs; ++r) {
    // Alternate which goes first, so that drift affects both alike.
    Program& first = progs[r % 2];
    Program& second = progs[1 - r % 2];
    first.ms.push_back(Timed(first));
    second.ms.push_back(Timed(second));
  }

  double m0 = Median(progs[0].ms), m1 = Median(progs[1].ms);
  std::printf("same output: %zu bytes; %d runs each, interleaved, after %d warm-up runs\n", o0.size(), runs, warmup);
  for (const auto& p : progs) {
    std::printf("%-40s median %.3f ms  (p10 %.3f, p90 %.3f)\n", Join(p.argv).c_str(), Median(p.ms),
                Quantile(p.ms, 0.1), Quantile(p.ms, 0.9));
  }
  std::printf("ratio of medians: %.2f (goal: at most 2.5)\n", m0 / m1);
  return 0;
}
