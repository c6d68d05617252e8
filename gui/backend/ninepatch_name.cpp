// The nine-patch name rule on its own: the engine's image extension asks it of every
// image name, so it builds without the decoders.
#include <cstring>

#include "gui/backend/backend.h"

int stbi_is_nine_patch_name(const char* name) {
  if (!name) return 0;
  const char* dot = strrchr(name, '.');
  if (!dot || strlen(dot + 1) != 3) return 0;
  char a = dot[1], b = dot[2], c = dot[3];
  if ((b != 'n' && b != 'N') || (c != 'g' && c != 'G')) return 0;
  // A last extension of 9, n, g counts as nine-patch as well.
  if (a == '9') return 1;
  if (a != 'p' && a != 'P') return 0;
  size_t before = (size_t)(dot - name);
  return before >= 3 && dot[-2] == '.' && dot[-1] == '9';
}
