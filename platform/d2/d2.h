// The 2D GPU driver: the d2_ drawing operations and the d0_ video heap, in software.
//
// Every operation takes the driver device first and returns 0 or an error code that
// d2_geterrorstring (the device's last error) explains. Positions, sizes and widths
// are signed 16-bit values in 1/16 pixel (d2_point, d2_width); wedge normals and
// texture gradients are 16.16 fixed point. State setters act on the selected context.
//
// Display lists: every drawing call appends a command (with a copy of the state it
// needs and of any point array) to the selected render buffer; nothing reaches a
// target before that buffer runs on the GPU core. d2_selectrenderbuffer selects and
// resets a buffer. A render buffer is a chain of blocks taken from video memory;
// d2_executerenderbuffer hands the null-terminated array of the blocks' 32-bit
// addresses to the device layer (d1_setregister, space 1, register 50), which starts
// the first and chains the rest on the display-list interrupts. d2_framebuffer inside
// a list changes the target of the commands that follow it. d2_inithw probes list
// mode and creates the device's pair of render buffers (d2_renderbufferpair).
//
// Coverage: pixel (x, y) is the unit square from (x, y) with its centre at
// (x + 0.5, y + 0.5). Without antialiasing a pixel is covered when its centre lies
// inside or on the shape. With it, each bounding edge or circle gives
// clamp(0.5 - d, 0, 1) for the centre's signed distance d (positive outside), and the
// shape's coverage is the smallest of these (a wedge with flag 0x40: the larger of its
// two half-planes); a box (and a blit's rectangle) uses the product of its x and y
// overlaps with the pixel. A polyline is one shape (segments with butt ends and round
// joins united, the largest coverage counts); each triangle of a list, fan or strip
// is a shape of its own. Outline mode (d2_selectrendermode 2) covers only the band of
// d2_outlinewidth outside the shape's edge (a polygon's or line's distance being the
// largest of its edge distances, the band is mitred at corners, however sharp).
// Coverage c is 0..255, rounded to nearest.
//
// Blend (non-premultiplied; colour and alpha have factors of their own): the effective
// alpha is a = round(alpha x c / 255), and where a texel or blit source alpha sA is
// used, a = round(a x sA / 255). With a factor F of 0 (zero), 1 (one: 255), 2 (a) or
// 3 (255 - a), each colour channel becomes round((s x Fs + d x Fd) / 255) under
// d2_setblendmode's factors, and the alpha channel round((a x Fs + dA x Fd) / 255)
// under d2_setalphablendmode's. So (2, 3) gives colour round((s a + d (255 - a)) / 255)
// and alpha round((a a + dA (255 - a)) / 255): alpha 128 over a transparent pixel
// leaves alpha 64, which decides how much of the video layer under the GUI shows
// through. (1, 0) writes s and a. A premultiplied library gives other alpha values.
// d2_setcolor ignores the colour's alpha byte (alpha comes from d2_setalpha); d2_clear
// writes its 32-bit value unblended.
//
// Sampling: blits map pixel centres into the source rectangle, textures map them with
// d2_settexturemapping (u = u0 + dxu (X - x) + dyu (Y - y), v likewise, X and Y the
// pixel centre). Nearest sampling takes the texel under the point; bilinear filtering
// weighs the four nearest texel centres (clamped at the source edges) with weights in
// 1/256, first across x, then across y, each step rounded: (c0 (256 - w) + c1 w + 128)
// >> 8. So a 1:1 copy at whole pixels gives every texel exactly.
//
// Clipping: d2_cliprect is inclusive; the clip and every primitive are clamped to
// the current target, so nothing is ever written outside it.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int16_t d2_point;   // 1/16 pixel
typedef int16_t d2_width;   // 1/16 pixel
typedef int16_t d2_border;  // whole pixels
typedef uint32_t d2_color;  // 0xAARRGGBB
typedef uint8_t d2_alpha;
typedef int32_t d2_s32;
typedef uint32_t d2_u32;

struct d2_device;
struct d2_context;
struct d2_renderbuffer;
struct d1_device;

// Error codes.
enum {
  D2_OK = 0,
  D2_NOMEMORY,
  D2_INVALIDDEVICE,
  D2_INVALIDCONTEXT,
  D2_INVALIDBUFFER,
  D2_NOHARDWARE,
  D2_ILLEGALMODE,
  D2_INVALIDINDEX,
  D2_VALUEOUTOFRANGE,
  D2_INVALIDSIZE,
  D2_DEVICEINUSE,
  D2_ERRORCOUNT
};

// Pixel modes of targets, blit sources and textures.
#define D2_MODE_ALPHA8 0
#define D2_MODE_RGB565 1
#define D2_MODE_ARGB8888 2
// Blend factors.
#define D2_BM_ZERO 0
#define D2_BM_ONE 1
#define D2_BM_ALPHA 2
#define D2_BM_ONE_MINUS_ALPHA 3
// Alpha modes (only the constant alpha of d2_setalpha is modelled).
#define D2_AM_CONSTANT 1
// Fill modes.
#define D2_FM_COLOR 0
#define D2_FM_TEXTURE 3
// Render modes.
#define D2_RM_SOLID 1
#define D2_RM_OUTLINE 2
// Line and polyline flags; wedge flag.
#define D2_LE_CLOSED 4
#define D2_WF_CONCAVE 0x40
// Blit flags.
#define D2_BF_FILTERX 0x04
#define D2_BF_FILTERY 0x08
#define D2_BF_COLORIZE 0x10
#define D2_BF_USEALPHA 0x20
// Texture mode: bilinear filtering in x and y.
#define D2_TM_FILTERX 0x04
#define D2_TM_FILTERY 0x08
// Texture operation: take the texel's channel as it is (any other value takes the
// context's colour or alpha).
#define D2_TO_COPY 3

// ---------------------------------------------------------------- video heap
// The heap is set up once with its base and size (the six further words are unused;
// a base in the board's video memory maps that memory first). It takes a lock: loader
// threads allocate while the main loop draws. Blocks are 16-byte aligned. Returns 0.
int d0_initheapmanager(void* base, unsigned long size, long w0, long w1, long w2, long w3, long w4,
                       long w5);
void* d0_allocvidmem(int memtype, unsigned long size);  // null when exhausted
void d0_freevidmem(int memtype, void* address);         // null accepted
unsigned long d0_vidmemsize(int memtype, void* address);  // size asked for, 0 for null
// Bytes free in the heap (tests).
unsigned long d0_vidmemfree(void);

// ---------------------------------------------------------------- device
d2_device* d2_opendevice(d2_u32 flags);  // null only when out of memory
int d2_closedevice(d2_device* dev);
int d2_inithw(d2_device* dev, d2_u32 flags);
d1_device* d2_level1interface(d2_device* dev);
int d2_geterror(d2_device* dev);
const char* d2_geterrorstring(d2_device* dev);
// The pair of render buffers d2_inithw created: [0] the buffer to fill next, [1] the
// buffer last executed. The render manager reads and swaps the two in place.
d2_renderbuffer** d2_renderbufferpair(d2_device* dev);

int d2_framebuffer(d2_device* dev, void* ptr, d2_s32 pitch, d2_u32 width, d2_u32 height, d2_s32 format);

// ---------------------------------------------------------------- contexts
d2_context* d2_newcontext(d2_device* dev);
int d2_freecontext(d2_device* dev, d2_context* ctx);
int d2_selectcontext(d2_device* dev, d2_context* ctx);
int d2_solidcontext(d2_device* dev, d2_context* ctx);
int d2_outlinecontext(d2_device* dev, d2_context* ctx);

int d2_setblendmode(d2_device* dev, d2_u32 srcFactor, d2_u32 dstFactor);
int d2_setalphablendmode(d2_device* dev, d2_u32 srcFactor, d2_u32 dstFactor);
int d2_setalphamode(d2_device* dev, d2_u32 mode);
int d2_setfillmode(d2_device* dev, d2_u32 mode);
int d2_selectrendermode(d2_device* dev, d2_u32 mode);
int d2_setcolor(d2_device* dev, d2_s32 index, d2_color color);  // index 0 or 1
int d2_setalpha(d2_device* dev, d2_alpha alpha);
int d2_setantialiasing(d2_device* dev, d2_s32 enable);
int d2_outlinewidth(d2_device* dev, d2_width width);
int d2_settexture(d2_device* dev, void* ptr, d2_s32 pitch, d2_s32 width, d2_s32 height, d2_u32 format);
int d2_settexturemode(d2_device* dev, d2_u32 mode);
int d2_settextureoperation(d2_device* dev, uint8_t amode, uint8_t rmode, uint8_t gmode, uint8_t bmode);
int d2_settexturemapping(d2_device* dev, d2_point x, d2_point y, d2_s32 u0, d2_s32 v0, d2_s32 dxu, d2_s32 dyu,
                         d2_s32 dxv, d2_s32 dyv);

// ---------------------------------------------------------------- render buffers
d2_renderbuffer* d2_newrenderbuffer(d2_device* dev, d2_u32 blockBytes, d2_u32 reserved);
int d2_freerenderbuffer(d2_device* dev, d2_renderbuffer* rb);
int d2_selectrenderbuffer(d2_device* dev, d2_renderbuffer* rb);
int d2_executerenderbuffer(d2_device* dev, d2_renderbuffer* rb, d2_u32 flags);
// Commands and blocks of a buffer (tests).
d2_u32 d2_renderbuffercommands(d2_renderbuffer* rb);
d2_u32 d2_renderbufferblocks(d2_renderbuffer* rb);

// ---------------------------------------------------------------- drawing
int d2_cliprect(d2_device* dev, d2_border x1, d2_border y1, d2_border x2, d2_border y2);
int d2_clear(d2_device* dev, d2_color color);
int d2_renderbox(d2_device* dev, d2_point x, d2_point y, d2_width w, d2_width h);
int d2_renderline(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2, d2_width w, d2_u32 flags);
int d2_rendercircle(d2_device* dev, d2_point x, d2_point y, d2_width r, d2_width w);
int d2_renderwedge(d2_device* dev, d2_point x, d2_point y, d2_width r, d2_width w, d2_s32 nx1, d2_s32 ny1,
                   d2_s32 nx2, d2_s32 ny2, d2_u32 flags);
int d2_renderpolyline(d2_device* dev, const d2_point* data, d2_u32 count, d2_width w, d2_u32 flags);
int d2_rendertrilist(d2_device* dev, const d2_point* data, const uint8_t* flags, d2_u32 count);
int d2_rendertrifan(d2_device* dev, const d2_point* data, const uint8_t* flags, d2_u32 count);
int d2_rendertristrip(d2_device* dev, const d2_point* data, const uint8_t* flags, d2_u32 count);
int d2_renderquad(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2, d2_point x3, d2_point y3,
                  d2_point x4, d2_point y4, d2_u32 flags);
int d2_setblitsrc(d2_device* dev, void* ptr, d2_s32 pitch, d2_s32 width, d2_s32 height, d2_u32 format);
int d2_blitcopy(d2_device* dev, d2_s32 srcWidth, d2_s32 srcHeight, d2_s32 srcX, d2_s32 srcY, d2_width dstWidth,
                d2_width dstHeight, d2_point dstX, d2_point dstY, d2_u32 flags);
