// Asks the factory for a communicator of every channel and reports what it got.
#include <YCommFactory.h>

#include <cstdio>
#include <cstring>

namespace
{
struct ChannelRow
{
  COMMCHNNEL channel;
  const char* name;
};
const ChannelRow kChannels[] = {{CHNL_TCP, "TCP"},     {CHNL_UDP, "UDP"},   {CHNL_PIPE, "pipe"},
                                {CHNL_MSMQ, "queue"},  {CHNL_FILE, "file"}, {CHNL_NONE, "none (16)"}};

void usage()
{
  std::printf(
      "usage: yelvo_demo [--help]\n"
      "Creates one communicator per channel through YCommFactory and prints the result.\n");
}
}  // namespace

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i)
  {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
    {
      usage();
      return 0;
    }
    std::fprintf(stderr, "unknown option: %s\n", argv[i]);
    usage();
    return 2;
  }

  YCommFactory factory;
  int made = 0;
  for (const ChannelRow& row : kChannels)
  {
    YCommFactoryConfigData config(row.channel);
    char* address = config.GetStringToAddress();
    YComm* comm = factory.CreateInstance(&config);
    std::printf("%-10s record %-24s compression %-7s -> %s\n", row.name, address ? address : "?",
                config.GetCompressionType(), comm ? "communicator created" : "no communicator yet");
    delete[] address;
    if (comm)
    {
      ++made;
      delete comm;
    }
  }
  std::printf("summary: %d of %zu channels have a communicator\n", made,
              sizeof kChannels / sizeof kChannels[0]);
  return 0;
}
