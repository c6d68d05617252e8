// wox-gui: runs a GUI model bundle on the engine, drives it with commands and writes
// its frames as PNG files.
//
//   wox-gui [--manual-clock] [--gpu] [-v level] [-o name=value]... <model file> [script]
//
// Commands, one a line, from the script or standard input:
//   press x y | motion x y | release x y    pointer input at (x, y)
//   set key format value                     sets a variable ("set speed 4s1 120")
//   send event [format data]                 an event, e.g. "send gre.redraw 4s1 x
//                                            4s1 y 4u1 width 4u1 height 0 0 10 10"
//   advance ms                               moves the manual clock, or waits
//   png file                                 writes the current frame
//   quit                                     ends (so does the end of the input)
// Every command waits until the application has handled it. -o passes an engine
// option: name is a manager ("screen_mgr", "render_mgr", ...), value its option
// text ("-o screen_mgr=fps=1"). --gpu draws with the program's render manager on the
// soft GPU (a panel window, wox-panel in the same WOX_NAMESPACE, shows the frames);
// without it the memory render manager draws. The engine's log lines, from the
// application's creation on, go to standard error as they are written; -v sets the
// engine's log level (0 errors, the default; 1 warnings; 2 information such as the
// managers and plugins starting; up to 9 traces).
// Exit status: 0, 1 on a usage error, 2 when the model cannot be run, 3 when a
// command failed (the others still ran).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "gui/harness/harness.h"

extern bool g_wox_gui_gpu;  // render_choice.cpp

static int usage() {
  fprintf(stderr,
          "usage: wox-gui [--manual-clock] [--gpu] [-v level] [-o name=value]... <model file> [script]\n"
          "commands (script or standard input): press x y, motion x y, release x y,\n"
          "  set key format value, send event [format data], advance ms, png file, quit\n"
          "example: printf 'set speed 4s1 120\\npng speed.png\\n' | wox-gui --manual-clock demo/demo.gapp\n");
  return 1;
}

int main(int argc, char** argv) {
  gui_harness::Options opts;
  std::string model, script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--manual-clock") {
      opts.manual_clock = true;
    } else if (a == "--gpu") {
      g_wox_gui_gpu = true;
    } else if (a == "-v") {
      if (i + 1 >= argc) return usage();
      char* end = nullptr;
      long level = strtol(argv[++i], &end, 10);
      if (!*argv[i] || *end || level < 0 || level > 9) return usage();
      gr_application_debug(nullptr, 0, (intptr_t)level, 0);
    } else if (a == "-o") {
      if (i + 1 >= argc) return usage();
      std::string o = argv[++i];
      size_t eq = o.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      opts.engine.emplace_back(o.substr(0, eq), o.substr(eq + 1));
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (model.empty()) {
      model = a;
    } else if (script.empty()) {
      script = a;
    } else {
      return usage();
    }
  }
  if (model.empty()) return usage();
  std::ifstream file;
  if (!script.empty()) {
    file.open(script);
    if (!file) {
      fprintf(stderr, "wox-gui: cannot open %s: %s\n", script.c_str(), strerror(errno));
      return 1;
    }
  }
  std::istream& in = script.empty() ? std::cin : file;
  std::string error;
  // Every line as it is written, from the application's creation on.
  opts.on_log = [](const char* line) { fprintf(stderr, "%s\n", line); };
  auto h = gui_harness::Harness::create(model, opts, &error);
  if (!h) {
    fprintf(stderr, "wox-gui: %s\n", error.c_str());
    return 2;
  }
  if (!h->settle()) fprintf(stderr, "wox-gui: the application did not settle after start-up\n");
  int status = 0, n = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++n;
    int rc = gui_harness::run_command(*h, line, &error);
    if (rc == 1) break;
    if (rc < 0) {
      fprintf(stderr, "wox-gui: line %d: %s\n", n, error.c_str());
      status = 3;
    }
  }
  h.reset();
  return status;
}
