// Replays a fuzz target's seed corpus without libFuzzer: every file in every
// directory (or file) named on the command line is passed to the target once.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Runs the linked fuzz target over saved inputs, one call per file. main takes each argument as a
// file or a directory, and replayFile reads the whole file into memory before calling the target.
// The target's return value is ignored, so a failing input shows only by ending the process, for
// example through abort.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace
{
bool replayFile(const std::string& path)
{
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    return false;
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  // An empty file is still replayed, as a null pointer with size 0.
  LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  return true;
}
}  // namespace

int main(int argc, char** argv)
{
  int replayed = 0;
  for (int i = 1; i < argc; ++i)
  {
    struct stat st;
    if (::stat(argv[i], &st) != 0)
    {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    if (!S_ISDIR(st.st_mode))
    {
      replayed += replayFile(argv[i]) ? 1 : 0;
      continue;
    }
    DIR* d = ::opendir(argv[i]);
    if (!d)
      return 2;
    while (struct dirent* e = ::readdir(d))
    {
      const std::string name = e->d_name;
      if (name == "." || name == "..")
        continue;
      if (!replayFile(std::string(argv[i]) + "/" + name))
      {
        ::closedir(d);
        return 2;
      }
      ++replayed;
    }
    ::closedir(d);
  }
  std::printf("replayed %d inputs\n", replayed);
  // Replaying nothing counts as failure, so an empty corpus directory cannot pass unnoticed.
  return replayed > 0 ? 0 : 1;
}
