// A peer of the queue tests, started from a shell: two unrelated processes that meet only through
// a key.
//
//   ipcqueue_peer serve KEYPATH PROJECTID COUNT   creates the queue, prints COUNT messages (one a
//                                                line), waits for the sender's goodbye, detaches
//   ipcqueue_peer send KEYPATH PROJECTID WORD...  attaches (retrying while the queue is not there
//                                                yet), puts each word, then an empty goodbye
//
// Exit status 0 on success; anything else names the step that failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "osse/diag/ecf.h"
#include "osse/sys/ipcqueue.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  OSSIPCKey key;
  key.path = argv[2];
  key.projectId = std::atoi(argv[3]);
  OSSIPCQueResID ids;
  ids.version = OSS_VERSION_STAMP;
  if (ossIPCGetQueResID(&key, &ids) != 0) return 3;
  OSSHIPCQueue queue;
  if (std::strcmp(argv[1], "serve") == 0 && argc == 5) {
    OSSIPCQueueCreateParam create;
    create.queResID = ids;
    create.capacity = 256;
    if (queue.create(&create) != 0) return 4;
    const int count = std::atoi(argv[4]);
    char buffer[256];
    for (int i = 0; i <= count; ++i) {
      std::uint32_t length = 0;
      if (queue.get(buffer, sizeof buffer, &length, -1) != 0) return 5;
      if (i < count) std::printf("%.*s\n", static_cast<int>(length), buffer);
    }
    std::fflush(stdout);
    return queue.detach() == 0 ? 0 : 6;
  }
  if (std::strcmp(argv[1], "send") == 0) {
    std::uint32_t rc = ECF_QUE_DOESNT_EXIST;
    for (int tries = 0; tries < 2000 && (rc = queue.attach(&ids)) == ECF_QUE_DOESNT_EXIST; ++tries) ::usleep(5000);
    if (rc != 0) return 7;
    for (int i = 4; i < argc; ++i)
      if (queue.put(argv[i], static_cast<std::uint32_t>(std::strlen(argv[i]))) != 0) return 8;
    if (queue.put("", 0) != 0) return 9;
    return queue.detach() == 0 ? 0 : 10;
  }
  return 2;
}
