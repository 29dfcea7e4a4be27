// roverevodo: the Zumro Drive program.
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::fputs("roverevodo: this build is not runnable yet; only its tests run (scripts/test)\n",
             stderr);
  return 1;
}
