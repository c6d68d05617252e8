// wox-panel: the simulated display panel. Shows the program's shown frame
// ("/display0" of the namespace in WOX_NAMESPACE) 1:1 in an 800 x 480 window titled
// "wox panel" and the namespace, repainting whenever the frame count changes. The
// GUI's alpha is composited over black (the camera's video layer under the GUI is not
// simulated). It ends when the window is closed or the program's frame goes away.
//
//   wox-panel [--timeout ms]     (waits up to ms, default 10000, for the frame)
//   example: WOX_NAMESPACE=mine wox-panel
#include <SDL2/SDL.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/display_frame.h"
#include "platform/rtos/rtos.h"

static bool writerAlive(uint32_t pid) { return pid == 0 || kill((pid_t)pid, 0) == 0 || errno != ESRCH; }

int main(int argc, char** argv) {
  long timeoutMs = 10000;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeoutMs = strtol(argv[++i], nullptr, 10);
    } else {
      fprintf(stderr, "usage: wox-panel [--timeout ms]\n  shows the shown frame of the program in WOX_NAMESPACE\n");
      return 1;
    }
  }
  uint64_t deadline = rtosMonotonicNs() + (uint64_t)timeoutMs * 1000000ull;
  void* shm = nullptr;
  while ((shm = shmOpen(DISPFRAME_NAME, DISPFRAME_SIZE, false)) == nullptr) {
    if (rtosMonotonicNs() >= deadline) {
      fprintf(stderr, "wox-panel: no shown frame of the program\n");
      return 2;
    }
    rtosSleepNs(50 * 1000000ull);
  }
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    fprintf(stderr, "wox-panel: SDL_Init: %s\n", SDL_GetError());
    return 2;
  }
  const char* ns = getenv("WOX_NAMESPACE");
  std::string title = std::string("wox panel") + (ns && *ns ? std::string(" ") + ns : "");
  SDL_Window* win = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                     (int)DISPFRAME_WIDTH, (int)DISPFRAME_HEIGHT, 0);
  if (win == nullptr) {
    fprintf(stderr, "wox-panel: SDL_CreateWindow: %s\n", SDL_GetError());
    SDL_Quit();
    return 2;
  }
  std::vector<uint32_t> px(DISPFRAME_PIXELS);
  dispframe_header_t h;
  uint64_t shownCount = UINT64_MAX;
  uint64_t nextCheck = 0;
  bool running = true, dirty = true;
  while (running) {
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      if (ev.type == SDL_QUIT) running = false;
      if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_EXPOSED) dirty = true;
    }
    if (dispframe_copy(shm, &h, nullptr, 10) && (h.count != shownCount || dirty) &&
        dispframe_copy(shm, &h, px.data(), 10)) {
      SDL_Surface* s = SDL_GetWindowSurface(win);
      if (s != nullptr && SDL_LockSurface(s) == 0) {
        for (uint32_t y = 0; y < DISPFRAME_HEIGHT && (int)y < s->h; y++) {
          uint8_t* row = static_cast<uint8_t*>(s->pixels) + (size_t)y * s->pitch;
          for (uint32_t x = 0; x < DISPFRAME_WIDTH && (int)x < s->w; x++) {
            uint32_t p = px[y * DISPFRAME_WIDTH + x], a = p >> 24;
            uint32_t r = (((p >> 16) & 0xFF) * a + 127) / 255, g = (((p >> 8) & 0xFF) * a + 127) / 255,
                     b = ((p & 0xFF) * a + 127) / 255;
            uint32_t v = SDL_MapRGB(s->format, (uint8_t)r, (uint8_t)g, (uint8_t)b);
            memcpy(row + (size_t)x * s->format->BytesPerPixel, &v, s->format->BytesPerPixel);
          }
        }
        SDL_UnlockSurface(s);
        SDL_UpdateWindowSurface(win);
        shownCount = h.count;
        dirty = false;
      }
    }
    uint64_t now = rtosMonotonicNs();
    if (now >= nextCheck) {
      nextCheck = now + 500 * 1000000ull;
      // The program's frame is gone: its process ended or the name was removed.
      void* again = shmOpen(DISPFRAME_NAME, DISPFRAME_SIZE, false);
      if (again == nullptr || !writerAlive(h.writerPid)) running = false;
      if (again != nullptr) shmClose(again, DISPFRAME_SIZE);
    }
    SDL_Delay(15);
  }
  SDL_DestroyWindow(win);
  SDL_Quit();
  return 0;
}
