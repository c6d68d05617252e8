// Render-extension framework: instances of named handlers on a control, bound to
// their handler at first use (so a model may name a handler that a plugin registers
// later), the twelve common arguments, alignment helpers, realise/unrealise, copy
// and free.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gui/engine/model.h"

namespace {

// Manages the life of render extensions, which tie a control to a named handler.
// gr_renderext_create only stores the name and arguments; gr_renderext_validate later looks the
// handler up, allocates its data and feeds the arguments to its parse function through
// parse_trampoline. Handlers can pass common argument ids on to gr_renderext_common_parse, which
// counts real changes in r->changes. gr_control_realize binds whatever it can before realizing,
// while gr_control_unrealize touches only instances already bound.
void parse_trampoline(uint32_t id, void* value, void* user) {
  gr_renderext_t* r = (gr_renderext_t*)user;
  if (r->handler && r->handler->parse) r->handler->parse(id, value, r);
}

template <typename T>
void store(T* field, T v, gr_renderext_t* r) {
  // Storing an equal value leaves the change count alone, so setting an argument again to what it
  // was does not look like a change.
  if (*field == v) return;
  *field = v;
  r->changes++;
}

}  // namespace

extern "C" {

gr_renderext_t* gr_renderext_create(gr_control_t* c, const char* name, gr_arg_map_t* args) {
  if (!name) return nullptr;
  gr_renderext_t* r = (gr_renderext_t*)calloc(1, sizeof *r);
  if (r) r->name = gr_str_get(nullptr, name);
  if (!r || !r->name) {
    gre_app_log(c ? c->app : nullptr, 0, "Unable to allocate action: name=%s errno=%d", name, errno);
    // The argument map still belongs to the caller here; it is taken over only on success, after
    // which gr_renderext_free destroys it.
    free(r);
    return nullptr;
  }
  r->alpha = 255;
  r->width = -1;
  r->height = -1;
  r->changes = 1;
  r->rot_center_x = GR_REXT_UNSET_CENTER;
  r->rot_center_y = GR_REXT_UNSET_CENTER;
  r->args = args;
  r->control = c;
  return r;
}

int gr_renderext_validate(gr_renderext_t* r) {
  if (!r) return -1;
  if (r->handler) return 0;
  gr_control_t* c = r->control;
  gr_application_t* app = c ? c->app : nullptr;
  gr_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
  const gr_renderext_handler_t* h = mm && mm->rext_find ? mm->rext_find(mm, r->name) : nullptr;
  if (!h) return -1;
  if (h->data_size) {
    r->data = calloc(1, h->data_size);
    if (!r->data) {
      // Without its data block the handler cannot work: stay unbound and try again
      // at the next use.
      gre_app_log(app, 0, "Out of memory [%s]", "gr_renderext_validate");
      return -1;
    }
  }
  // Must be set before the arguments are parsed, because parse_trampoline drops values while
  // handler is null.
  r->handler = h;
  if (r->args) {
    gr_model_context_t ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.app = app;
    ctx.control = c;
    ctx.layer = c ? c->layer : nullptr;
    gr_argmap_parse(&ctx, r->args, GR_ARGMAP_PLAIN | GR_ARGMAP_REMOVE, h->args, parse_trampoline, r);
  }
  return 0;
}

void gr_renderext_common_parse(uint32_t id, void* value, gr_renderext_t* r) {
  if (!r || !value) return;
  switch (id) {
    case 0: store(&r->x, *(int32_t*)value, r); break;
    case 1: store(&r->y, *(int32_t*)value, r); break;
    case 2: store(&r->width, (int32_t) * (uint32_t*)value, r); break;
    case 3: store(&r->height, (int32_t) * (uint32_t*)value, r); break;
    case 4: store(&r->color, *(uint32_t*)value, r); break;
    case 5: store(&r->valign, *(uint32_t*)value, r); break;
    case 6: store(&r->halign, *(uint32_t*)value, r); break;
    case 7: {
      float a = *(float*)value;
      // Brings angles into one turn: 450 becomes 90, and -90 becomes 360 - 90 = 270.
      float v = a >= 0 ? fmodf(a, 360.0f) : 360.0f - fmodf(-a, 360.0f);
      store(&r->rotation, v, r);
      break;
    }
    case 8: store(&r->linewidth, *(uint32_t*)value, r); break;
    case 9: {
      uint32_t a = *(uint32_t*)value;
      if (a != r->alpha) {
        r->alpha = a;
        r->changes++;
      }
      // Bit 0 of flags follows the alpha just parsed: set for anything but 255, cleared for 255.
      if (a != 255) r->flags |= 1;
      else r->flags &= ~1u;
      break;
    }
    case 10: store(&r->rot_center_x, *(float*)value, r); break;
    case 11: store(&r->rot_center_y, *(float*)value, r); break;
    default: break;
  }
}

void gr_renderext_free(gr_renderext_t* r) {
  if (!r) return;
  gr_arg_map_destroy(r->args, gr_arg_map_cb_free, nullptr);
  if (r->name) gr_str_free(nullptr, r->name);
  // The handler's free runs while r->data still exists, but the arguments and the name are already
  // released and must not be used there.
  if (r->handler && r->handler->free) r->handler->free(r);
  free(r->data);
  free(r);
}

void gr_renderext_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  if (!dst || !src) return;
  // The common block is the leading fields up to the handler name.
  memcpy(dst, src, offsetof(gr_renderext_t, name));
  if (dst->handler && dst->handler->copy) dst->handler->copy(dst, src);
}

int gr_renderext_calc_valign(int align, int start, int content, int box) {
  // The shift rounds down where a division would round toward zero: content 13 in a box of 10
  // gives -3 >> 1 = -2, so the start moves back by 2.
  if (align == 2) return start + ((box - content) >> 1);
  if (align == 3) return start + box - content;
  return start;
}
int gr_renderext_calc_halign(int align, int start, int content, int box) {
  return gr_renderext_calc_valign(align, start, content, box);
}
float gr_renderext_calc_valign_f(int align, float start, float content, float box) {
  if (align == 2) return start + (box - content) * 0.5f;
  if (align == 3) return start + box - content;
  return start;
}
float gr_renderext_calc_halign_f(int align, float start, float content, float box) {
  return gr_renderext_calc_valign_f(align, start, content, box);
}

int gr_control_realize(gr_rendermgr_t* rm, gr_control_t* c) {
  if (!c) return -1;
  for (gr_renderext_t* r = c->rexts; r; r = r->next) {
    // An instance whose handler is not registered yet is skipped, and the control still counts as
    // realized.
    if (gr_renderext_validate(r) != 0) continue;
    if (r->handler->realize) r->handler->realize(rm, c, r);
  }
  c->flags |= GR_CTRL_REALIZED;
  return 0;
}

int gr_control_unrealize(gr_rendermgr_t* rm, gr_control_t* c) {
  if (!c) return -1;
  for (gr_renderext_t* r = c->rexts; r; r = r->next)
    if (r->handler && r->handler->unrealize) r->handler->unrealize(rm, c, r);
  c->flags &= ~(uint32_t)GR_CTRL_REALIZED;
  return 0;
}

}  // extern "C"
