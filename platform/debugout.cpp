#include "platform/debugout.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

pthread_mutex_t g_sinkLock = PTHREAD_MUTEX_INITIALIZER;
DebugOutputSink g_sink = nullptr;
void* g_sinkContext = nullptr;

}  // namespace

void SetDebugOutputSink(DebugOutputSink sink, void* context) {
  pthread_mutex_lock(&g_sinkLock);
  g_sink = sink;
  g_sinkContext = context;
  pthread_mutex_unlock(&g_sinkLock);
}

void OutputDebugStringA(const char* text) {
  if (!text) return;
  pthread_mutex_lock(&g_sinkLock);
  DebugOutputSink sink = g_sink;
  void* context = g_sinkContext;
  if (sink) {
    sink(text, context);
    pthread_mutex_unlock(&g_sinkLock);
    return;
  }
  pthread_mutex_unlock(&g_sinkLock);

  syslog(LOG_USER | LOG_DEBUG, "%s", text);
  const char* debug = getenv("QUILLMERE_DEBUG");
  if (debug && *debug) {
    // One write per text so that lines of several threads do not interleave.
    size_t length = strlen(text);
    ssize_t ignored = write(STDERR_FILENO, text, length);
    (void)ignored;
  }
}
