// Draws Omenix's application icon, the oracle ball: a black ball with a white disc on its
// face that bears the digit 8.
//
//   make_icon OUTPUT_DIR
//
// writes into OUTPUT_DIR:
//   omenix.ico          48, 32 and 16 px, each in 256 greys and in 32-bit colour with alpha
//   omenix-NN.png       the 32-bit pictures for desktops that take PNG icons
//   omenix.svg          the 48 px drawing as a scalable picture
//
// Every size has its own hand-placed layout, so that the strokes of the 8 fall on whole pixels
// and the digit stays readable at 16 px. Each pixel is the average of 16x16 samples, all in
// integer arithmetic, so the files come out the same byte for byte on every run and machine.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

/// Samples per pixel along each axis.
constexpr int kSamples = 16;
/// Geometry is kept in units of 1/kUnitsPerPixel px, which puts every sample on a whole unit.
constexpr std::int64_t kUnitsPerPixel = 2 * kSamples;
/// Below this alpha a pixel counts as transparent in the 1-bit mask and the 256-grey image.
constexpr int kOpaqueFrom = 128;

/// A box with elliptical corners, in pixels: an ellipse when the corners are as large as the
/// half-extents, squarer when they are smaller.
struct Shape {
  double cx, cy;  ///< centre
  double hx, hy;  ///< half-extents
  double kx, ky;  ///< corner radii
};

/// Where everything goes at one icon size, in pixels (all multiples of 1/32 px).
struct Layout {
  int size;
  double centre;       ///< of the ball and the disc, on both axes
  double ball_radius;
  double disc_radius;
  double stroke;       ///< line width of the 8
  double hole_corner;  ///< corner radius of the loops' holes; more than fits makes them round
  Shape top_loop;      ///< outer edge of the 8's upper loop
  Shape bottom_loop;   ///< outer edge of the lower loop; it overlaps the upper by one stroke
  double light_x, light_y, light_reach;  ///< the soft sheen on the ball
};

/// Grey of the ball right under the sheen and where the sheen has faded out.
constexpr int kSheenGrey = 84;
constexpr int kBallGrey = 10;
constexpr int kDiscGrey = 255;
constexpr int kDigitGrey = 0;

// The 8 grows relative to the disc, and the disc relative to the ball, as the icon shrinks.
// Loop edges sit on whole pixels. At 16 px the ball is 15 px across, centred on a pixel
// centre, so the 8 can be 5 px wide with a 1 px stroke and 3 px wide holes; its loops get
// square holes and rounded outer corners, which at that size read better than ellipses, and
// the sheen stays small so that the thin rim is still a black ball.
constexpr std::array<Layout, 3> kLayouts = {{
    {48, 24, 23.25, 12.75, 2.5, 99,
     {24, 20, 5, 5, 5, 5}, {24, 27.75, 6, 5.25, 6, 5.25},
     15, 13, 30},
    {32, 16, 15.75, 9, 2, 99,
     {16, 12.5, 4, 3.5, 4, 3.5}, {16, 18, 5, 4, 5, 4},
     10, 8.5, 20},
    {16, 7.5, 7.5, 5.5, 1, 0,
     {7.5, 6, 2.5, 2, 2, 2}, {7.5, 9, 2.5, 2, 2, 2},
     4, 3.5, 7},
}};

/// A length in pixels as whole geometry units; stops on a length that falls between them.
std::int64_t Units(double pixels) {
  const double scaled = pixels * kUnitsPerPixel;
  const auto units = static_cast<std::int64_t>(scaled);
  if (static_cast<double>(units) != scaled) {
    std::cerr << "make_icon: " << pixels << " px is not a multiple of 1/" << kUnitsPerPixel
              << " px\n";
    std::exit(2);
  }
  return units;
}

/// A Shape in units, with the test for whether a sample point lies inside.
class Region {
 public:
  explicit Region(const Shape& s)
      : cx_(Units(s.cx)), cy_(Units(s.cy)), hx_(Units(s.hx)), hy_(Units(s.hy)), kx_(Units(s.kx)),
        ky_(Units(s.ky)) {}

  /// Whether the sample point (x, y), in units, is inside.
  bool Contains(std::int64_t x, std::int64_t y) const {
    // Fold into the upper-right quadrant, then measure from the centre of the corner arc.
    const std::int64_t dx = std::max<std::int64_t>(0, (x > cx_ ? x - cx_ : cx_ - x) - (hx_ - kx_));
    const std::int64_t dy = std::max<std::int64_t>(0, (y > cy_ ? y - cy_ : cy_ - y) - (hy_ - ky_));
    if (dx > kx_ || dy > ky_) return false;
    if (kx_ == 0 || ky_ == 0) return true;  // square corner
    return dx * dx * ky_ * ky_ + dy * dy * kx_ * kx_ <= kx_ * kx_ * ky_ * ky_;
  }

 private:
  std::int64_t cx_, cy_, hx_, hy_, kx_, ky_;
};

/// A circle about (c, c).
Shape Circle(double c, double r) { return {c, c, r, r, r, r}; }

/// The hole of a loop of the 8: the outline brought in by a stroke, with corners of its own.
Shape Hole(const Shape& loop, const Layout& l) {
  const double hx = loop.hx - l.stroke, hy = loop.hy - l.stroke;
  return {loop.cx, loop.cy, hx, hy, std::min(hx, l.hole_corner), std::min(hy, l.hole_corner)};
}

/// One drawn size: per pixel, top row first, a grey level and an alpha.
struct Picture {
  int size = 0;
  std::vector<std::uint8_t> grey, alpha;
};

/// Draws one size: each pixel the mean of its samples, its alpha the share of them on the ball.
Picture Draw(const Layout& l) {
  const Region ball(Circle(l.centre, l.ball_radius));
  const Region disc(Circle(l.centre, l.disc_radius));
  const Region top_outer(l.top_loop), top_inner(Hole(l.top_loop, l));
  const Region bottom_outer(l.bottom_loop), bottom_inner(Hole(l.bottom_loop, l));
  const std::int64_t light_x = Units(l.light_x), light_y = Units(l.light_y);
  // Every sample's grey is kept multiplied by reach^2, so the sheen needs no division.
  const std::int64_t reach2 = Units(l.light_reach) * Units(l.light_reach);

  Picture p;
  p.size = l.size;
  for (int row = 0; row < l.size; ++row) {
    for (int col = 0; col < l.size; ++col) {
      std::int64_t grey_sum = 0;
      std::int64_t covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const std::int64_t x = col * kUnitsPerPixel + 2 * sx + 1;
          const std::int64_t y = row * kUnitsPerPixel + 2 * sy + 1;
          if (!ball.Contains(x, y)) continue;
          ++covered;
          std::int64_t grey;
          if (!disc.Contains(x, y)) {
            // Light falls off with the square of the distance from the brightest point.
            const std::int64_t d2 = (x - light_x) * (x - light_x) + (y - light_y) * (y - light_y);
            const std::int64_t lit = std::max<std::int64_t>(0, reach2 - d2);
            grey = kBallGrey * reach2 + (kSheenGrey - kBallGrey) * lit;
          } else if ((top_outer.Contains(x, y) && !top_inner.Contains(x, y)) ||
                     (bottom_outer.Contains(x, y) && !bottom_inner.Contains(x, y))) {
            grey = kDigitGrey * reach2;
          } else {
            grey = kDiscGrey * reach2;
          }
          grey_sum += grey;
        }
      }
      constexpr std::int64_t kAll = kSamples * kSamples;
      const std::int64_t alpha = (covered * 255 + kAll / 2) / kAll;
      const std::int64_t grey =
          covered == 0 ? 0 : (grey_sum + covered * reach2 / 2) / (covered * reach2);
      p.alpha.push_back(static_cast<std::uint8_t>(alpha));
      p.grey.push_back(static_cast<std::uint8_t>(grey));
    }
  }
  return p;
}

/// Appends little-endian values, as the icon format stores them.
void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
/// Appends a big-endian value, as PNG stores them.
void Put32BigEndian(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// --- .ico ------------------------------------------------------------------------------

/// One icon image: BITMAPINFOHEADER, the palette for 8 bits, the colour rows, then the
/// 1-bit mask; both bottom row first, each row padded to 4 bytes.
Bytes IconImage(const Picture& p, int bits) {
  const int n = p.size;
  const std::uint32_t colour_row = (static_cast<std::uint32_t>(n) * bits / 8 + 3) & ~3u;
  const std::uint32_t mask_row = ((static_cast<std::uint32_t>(n) + 31) / 32) * 4;
  const std::uint32_t palette_entries = bits == 8 ? 256 : 0;

  Bytes out;
  Put32(out, 40);                         // biSize
  Put32(out, n);                          // biWidth
  Put32(out, 2 * n);                      // biHeight: colour rows and mask rows together
  Put16(out, 1);                          // biPlanes
  Put16(out, bits);                       // biBitCount
  Put32(out, 0);                          // biCompression: BI_RGB
  Put32(out, (colour_row + mask_row) * n);  // biSizeImage
  Put32(out, 0);                          // biXPelsPerMeter
  Put32(out, 0);                          // biYPelsPerMeter
  Put32(out, palette_entries);            // biClrUsed
  Put32(out, 0);                          // biClrImportant
  // The picture has no colour, so a ramp of greys serves as the palette: index = grey level.
  for (std::uint32_t i = 0; i < palette_entries; ++i) Put32(out, i << 16 | i << 8 | i);

  for (int row = n - 1; row >= 0; --row) {
    const std::size_t start = out.size();
    for (int col = 0; col < n; ++col) {
      const std::uint8_t grey = p.grey[row * n + col];
      const std::uint8_t alpha = p.alpha[row * n + col];
      if (bits == 32) {
        for (int channel = 0; channel < 3; ++channel) out.push_back(grey);  // B, G, R
        out.push_back(alpha);
      } else {
        // Masked-out pixels are black in the colour image, so the screen shows through as is.
        out.push_back(alpha >= kOpaqueFrom ? grey : 0);
      }
    }
    out.resize(start + colour_row, 0);
  }
  for (int row = n - 1; row >= 0; --row) {
    const std::size_t start = out.size();
    out.resize(start + mask_row, 0);
    for (int col = 0; col < n; ++col) {
      if (p.alpha[row * n + col] < kOpaqueFrom) out[start + col / 8] |= 0x80 >> (col % 8);
    }
  }
  return out;
}

/// The .ico file: a directory of six entries, then the images, each size in 32 and 8 bits.
Bytes Icon(const std::vector<Picture>& pictures) {
  std::vector<std::pair<Bytes, int>> images;  // image, bit count
  for (const Picture& p : pictures) {
    for (const int bits : {32, 8}) images.emplace_back(IconImage(p, bits), bits);
  }
  Bytes out;
  Put16(out, 0);  // reserved
  Put16(out, 1);  // an icon, not a cursor
  Put16(out, static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = pictures[i / 2].size;
    out.push_back(static_cast<std::uint8_t>(size));  // width; 256 would be written as 0
    out.push_back(static_cast<std::uint8_t>(size));  // height
    out.push_back(0);  // colour count: 0 for 256 colours and more
    out.push_back(0);  // reserved
    Put16(out, 1);     // planes
    Put16(out, images[i].second);
    Put32(out, static_cast<std::uint32_t>(images[i].first.size()));
    Put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].first.size());
  }
  for (const auto& image : images) out.insert(out.end(), image.first.begin(), image.first.end());
  return out;
}

// --- .png ------------------------------------------------------------------------------

/// The CRC-32 that closes each PNG chunk.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

/// The checksum that closes a zlib stream.
std::uint32_t Adler32(const Bytes& data) {
  constexpr std::uint32_t kModulus = 65521;
  std::uint32_t a = 1, b = 0;
  for (const std::uint8_t byte : data) {
    a = (a + byte) % kModulus;
    b = (b + a) % kModulus;
  }
  return b << 16 | a;
}

/// A zlib stream of stored deflate blocks: at these sizes compression would save a few
/// kilobytes and cost a compressor.
Bytes Zlib(const Bytes& data) {
  Bytes out = {0x78, 0x01};  // deflate, 32 KiB window, no preset dictionary
  std::size_t at = 0;
  do {
    const std::size_t length = std::min<std::size_t>(data.size() - at, 0xFFFF);
    out.push_back(at + length == data.size() ? 1 : 0);  // last block?, type 00 (stored)
    Put16(out, static_cast<std::uint32_t>(length));
    Put16(out, static_cast<std::uint32_t>(~length & 0xFFFF));
    out.insert(out.end(), data.begin() + at, data.begin() + at + length);
    at += length;
  } while (at < data.size());
  Put32BigEndian(out, Adler32(data));
  return out;
}

/// Appends a chunk: length, type, body, and the CRC over type and body.
void PngChunk(Bytes& out, std::string_view type, const Bytes& body) {
  Put32BigEndian(out, static_cast<std::uint32_t>(body.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), body.begin(), body.end());
  Put32BigEndian(out, Crc32(out.data() + start, out.size() - start));
}

/// A PNG of one size in 8-bit RGBA, nothing in it but the picture, so no date or name varies.
Bytes Png(const Picture& p) {
  Bytes header;
  Put32BigEndian(header, p.size);
  Put32BigEndian(header, p.size);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits per channel, RGBA, no interlace

  Bytes rows;
  for (int row = 0; row < p.size; ++row) {
    rows.push_back(0);  // filter: none
    for (int col = 0; col < p.size; ++col) {
      const std::size_t i = static_cast<std::size_t>(row) * p.size + col;
      rows.insert(rows.end(), {p.grey[i], p.grey[i], p.grey[i], p.alpha[i]});
    }
  }

  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  PngChunk(out, "IHDR", header);
  PngChunk(out, "IDAT", Zlib(rows));
  PngChunk(out, "IEND", {});
  return out;
}

// --- .svg ------------------------------------------------------------------------------

/// A length in pixels as SVG text: the layouts use quarter pixels at the finest.
std::string Number(double pixels) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", pixels);
  return text;
}

/// A closed outline of a Shape, clockwise, for a path; straight edges only where the corners
/// leave some.
std::string Outline(const Shape& s) {
  const double left = s.cx - s.hx, right = s.cx + s.hx, top = s.cy - s.hy, bottom = s.cy + s.hy;
  const bool flat_x = s.kx < s.hx, flat_y = s.ky < s.hy;
  std::string d;
  const auto put = [&d](const char* command, double value) {
    d += command;
    d += Number(value);
  };
  const auto arc_to = [&](double x, double y) {
    put("A", s.kx);
    put(" ", s.ky);
    put(" 0 0 1 ", x);
    put(" ", y);
  };
  put("M", left + s.kx);
  put(" ", top);
  if (flat_x) put("H", right - s.kx);
  arc_to(right, top + s.ky);
  if (flat_y) put("V", bottom - s.ky);
  arc_to(right - s.kx, bottom);
  if (flat_x) put("H", left + s.kx);
  arc_to(left, bottom - s.ky);
  if (flat_y) put("V", top + s.ky);
  arc_to(left + s.kx, top);
  return d + "Z";
}

/// The picture as SVG, from one size's layout.
std::string Svg(const Layout& l) {
  const std::string c = Number(l.centre);
  const std::string size = Number(l.size);
  std::string svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size +
         "\" viewBox=\"0 0 " + size + " " + size + "\">\n";
  // The rasters' sheen fades with the square of the distance; a few stops trace that curve.
  svg += "  <radialGradient id=\"sheen\" gradientUnits=\"userSpaceOnUse\" cx=\"" +
         Number(l.light_x) + "\" cy=\"" + Number(l.light_y) + "\" r=\"" +
         Number(l.light_reach) + "\">\n";
  for (const int quarter : {0, 1, 2, 3, 4}) {
    const int grey = kBallGrey + (kSheenGrey - kBallGrey) * (16 - quarter * quarter) / 16;
    char stop[96];
    std::snprintf(stop, sizeof stop, "    <stop offset=\"%g\" stop-color=\"#%02x%02x%02x\"/>\n",
                  quarter / 4.0, grey, grey, grey);
    svg += stop;
  }
  svg += "  </radialGradient>\n";
  svg += "  <circle cx=\"" + c + "\" cy=\"" + c + "\" r=\"" + Number(l.ball_radius) +
         "\" fill=\"url(#sheen)\"/>\n";
  svg += "  <circle cx=\"" + c + "\" cy=\"" + c + "\" r=\"" + Number(l.disc_radius) +
         "\" fill=\"#fff\"/>\n";
  for (const Shape* loop : {&l.top_loop, &l.bottom_loop}) {
    svg += "  <path fill=\"#000\" fill-rule=\"evenodd\" d=\"" + Outline(*loop) +
           Outline(Hole(*loop, l)) + "\"/>\n";
  }
  svg += "</svg>\n";
  return svg;
}

/// Writes a whole file; says so on standard error when it cannot.
bool Write(const std::filesystem::path& path, const void* data, std::size_t length) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  file.close();
  if (!file) std::cerr << "make_icon: cannot write " << path.string() << "\n";
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_icon OUTPUT_DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir, error);

  std::vector<Picture> pictures;
  for (const Layout& layout : kLayouts) pictures.push_back(Draw(layout));

  bool ok = true;
  const Bytes ico = Icon(pictures);
  ok &= Write(dir / "omenix.ico", ico.data(), ico.size());
  for (const Picture& p : pictures) {
    const Bytes png = Png(p);
    ok &= Write(dir / ("omenix-" + std::to_string(p.size) + ".png"), png.data(), png.size());
  }
  const std::string svg = Svg(kLayouts.front());
  ok &= Write(dir / "omenix.svg", svg.data(), svg.size());
  return ok ? 0 : 1;
}
