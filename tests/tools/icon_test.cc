// The application icon: the committed res/ files are exactly what tools/make_icon draws, and
// they hold what icon and PNG loaders expect to find.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::filesystem::path kResDir = OMENIX_RES_DIR;

/// A whole file; empty when it cannot be read.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

/// A little-endian value of 1 to 4 bytes.
std::uint32_t Le(const Bytes& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
  return v;
}

/// A big-endian 32-bit value.
std::uint32_t Be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b.at(at)} << 24 | b.at(at + 1) << 16 | b.at(at + 2) << 8 | b.at(at + 3);
}

/// CRC-32 as PNG uses it, bit by bit.
std::uint32_t Crc32(Bytes::const_iterator first, Bytes::const_iterator last) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (; first != last; ++first) {
    c ^= *first;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

TEST(IconFilesTest, CommittedFilesAreWhatTheGeneratorWrites) {
  const std::filesystem::path out = OMENIX_ICON_WORK_DIR;
  std::filesystem::remove_all(out);
  const std::string command = std::string("\"") + OMENIX_MAKE_ICON + "\" \"" + out.string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const char* name :
       {"omenix.ico", "omenix-16.png", "omenix-32.png", "omenix-48.png", "omenix.svg"}) {
    SCOPED_TRACE(name);
    const Bytes drawn = ReadFile(out / name);
    const Bytes committed = ReadFile(kResDir / name);
    ASSERT_FALSE(drawn.empty());
    EXPECT_TRUE(committed == drawn)
        << "res/" << name << " differs from what make_icon draws now (" << committed.size()
        << " vs " << drawn.size() << " bytes): rebuild the icon target";
  }
}

// --- omenix.ico ------------------------------------------------------------------------

/// res/omenix.ico, read once.
const Bytes& Ico() {
  static const Bytes ico = ReadFile(kResDir / "omenix.ico");
  return ico;
}

constexpr int kEntries = 6;
constexpr std::size_t kDirectoryBytes = 6 + 16 * kEntries;

/// One directory entry of the icon.
struct Entry {
  int size, bits;
  std::uint32_t bytes, offset;
};

/// The i-th directory entry.
Entry EntryAt(int i) {
  const std::size_t at = 6 + 16 * static_cast<std::size_t>(i);
  return {Ico().at(at), static_cast<int>(Le(Ico(), at + 6, 2)), Le(Ico(), at + 8, 4),
          Le(Ico(), at + 12, 4)};
}

/// Bytes of one stored row: every row is padded to 4 bytes.
std::uint32_t ColourRowBytes(int size, int bits) { return (size * bits / 8 + 3) / 4 * 4; }
std::uint32_t MaskRowBytes(int size) { return (size + 31) / 32 * 4; }

/// One image of the icon, top row first.
struct Decoded {
  int size = 0;
  std::vector<int> grey;    ///< -1 where the palette entry is not a grey
  std::vector<int> alpha;   ///< the 8-bit images know only opaque and masked out
  std::vector<bool> masked; ///< the AND mask's bit
  int At(const std::vector<int>& plane, int x, int y) const { return plane[y * size + x]; }
};

/// Reads an entry's image into greys, alphas and mask bits, top row first.
Decoded Decode(const Entry& e) {
  const Bytes& ico = Ico();
  Decoded d;
  d.size = e.size;
  const std::size_t palette = e.offset + 40;
  const std::size_t colour = palette + (e.bits == 8 ? 1024 : 0);
  const std::size_t mask = colour + ColourRowBytes(e.size, e.bits) * e.size;
  for (int y = 0; y < e.size; ++y) {
    const int stored_row = e.size - 1 - y;  // rows are stored bottom first
    for (int x = 0; x < e.size; ++x) {
      const bool masked =
          ico.at(mask + stored_row * MaskRowBytes(e.size) + x / 8) & (0x80 >> (x % 8));
      d.masked.push_back(masked);
      const std::size_t pixel = colour + stored_row * ColourRowBytes(e.size, e.bits);
      if (e.bits == 32) {
        const std::size_t p = pixel + 4 * x;
        const bool grey = ico.at(p) == ico.at(p + 1) && ico.at(p) == ico.at(p + 2);
        d.grey.push_back(grey ? ico.at(p) : -1);
        d.alpha.push_back(ico.at(p + 3));
      } else {
        const std::size_t p = palette + 4 * ico.at(pixel + x);
        const bool grey = ico.at(p) == ico.at(p + 1) && ico.at(p) == ico.at(p + 2);
        d.grey.push_back(grey ? ico.at(p) : -1);
        d.alpha.push_back(masked ? 0 : 255);
      }
    }
  }
  return d;
}

TEST(IcoTest, DirectoryListsEachSizeInBothDepthsWithConsistentExtents) {
  const Bytes& ico = Ico();
  ASSERT_GE(ico.size(), kDirectoryBytes);
  EXPECT_EQ(Le(ico, 0, 2), 0u);  // reserved
  EXPECT_EQ(Le(ico, 2, 2), 1u);  // an icon, not a cursor
  ASSERT_EQ(Le(ico, 4, 2), static_cast<std::uint32_t>(kEntries));

  std::set<std::pair<int, int>> found;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
  for (int i = 0; i < kEntries; ++i) {
    SCOPED_TRACE(i);
    const std::size_t at = 6 + 16 * static_cast<std::size_t>(i);
    const Entry e = EntryAt(i);
    EXPECT_EQ(ico[at + 1], e.size);           // square
    EXPECT_EQ(ico[at + 2], 0);                // colour count: 0 from 256 colours up
    EXPECT_EQ(ico[at + 3], 0);                // reserved
    EXPECT_EQ(Le(ico, at + 4, 2), 1u);        // planes
    // Header, palette, colour rows and mask rows, each row padded to 4 bytes: a 48 px mask
    // row takes 8 bytes, not 6.
    EXPECT_EQ(e.bytes, 40 + (e.bits == 8 ? 1024u : 0u) +
                           (ColourRowBytes(e.size, e.bits) + MaskRowBytes(e.size)) * e.size);
    EXPECT_TRUE(found.insert({e.size, e.bits}).second) << "listed twice";
    extents.emplace_back(e.offset, e.bytes);
  }
  const std::set<std::pair<int, int>> wanted = {{48, 8}, {48, 32}, {32, 8},
                                                {32, 32}, {16, 8}, {16, 32}};
  EXPECT_EQ(found, wanted);

  // The images follow the directory back to back, to the last byte of the file.
  std::sort(extents.begin(), extents.end());
  std::uint32_t end = kDirectoryBytes;
  for (const auto& [offset, bytes] : extents) {
    EXPECT_EQ(offset, end);
    end = offset + bytes;
  }
  EXPECT_EQ(end, ico.size());
}

TEST(IcoTest, EachImageHasABitmapInfoHeaderForItsSizeAndDepth) {
  const Bytes& ico = Ico();
  for (int i = 0; i < kEntries; ++i) {
    const Entry e = EntryAt(i);
    SCOPED_TRACE(std::to_string(e.size) + " px, " + std::to_string(e.bits) + " bits");
    ASSERT_LE(e.offset + 40u, ico.size());
    const std::size_t h = e.offset;
    EXPECT_EQ(Le(ico, h, 4), 40u);                                       // biSize
    EXPECT_EQ(Le(ico, h + 4, 4), static_cast<std::uint32_t>(e.size));   // biWidth
    EXPECT_EQ(Le(ico, h + 8, 4), 2u * e.size);                           // biHeight: with mask
    EXPECT_EQ(Le(ico, h + 12, 2), 1u);                                   // biPlanes
    EXPECT_EQ(Le(ico, h + 14, 2), static_cast<std::uint32_t>(e.bits));  // biBitCount
    EXPECT_EQ(Le(ico, h + 16, 4), 0u);                                   // biCompression
    const std::uint32_t image_bytes = e.bytes - 40 - (e.bits == 8 ? 1024 : 0);
    EXPECT_TRUE(Le(ico, h + 20, 4) == 0 || Le(ico, h + 20, 4) == image_bytes);  // biSizeImage
    const std::uint32_t colours_used = Le(ico, h + 32, 4);
    if (e.bits == 8) {
      EXPECT_TRUE(colours_used == 0 || colours_used == 256) << colours_used;
    } else {
      EXPECT_EQ(colours_used, 0u);
    }
  }
}

/// Points of each size's drawing: on the disc beside the 8, in the upper loop's hole, on the
/// 8's middle bar, and the row of the ball's rim above the disc (its mirror row lies below).
struct Landmarks {
  int size;
  int disc_x, disc_y, hole_x, hole_y, bar_x, bar_y, rim_row;
};
constexpr Landmarks kLandmarks[] = {
    {48, 13, 24, 24, 19, 24, 23, 5},
    {32, 8, 16, 16, 12, 16, 15, 3},
    {16, 3, 7, 7, 5, 7, 7, 1},
};

TEST(IcoTest, EveryImageShowsTheBallTheDiscAndTheDigit) {
  for (int i = 0; i < kEntries; ++i) {
    const Entry e = EntryAt(i);
    SCOPED_TRACE(std::to_string(e.size) + " px, " + std::to_string(e.bits) + " bits");
    const Decoded d = Decode(e);
    const auto* l = std::find_if(std::begin(kLandmarks), std::end(kLandmarks),
                                 [&](const Landmarks& m) { return m.size == e.size; });
    ASSERT_NE(l, std::end(kLandmarks));
    const int last = e.size - 1;

    for (const auto& [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}}) {
      EXPECT_TRUE(d.masked[y * e.size + x]) << "corner " << x << "," << y;
      EXPECT_EQ(d.At(d.alpha, x, y), 0) << "corner " << x << "," << y;
    }
    for (const auto& [what, x, y] : {std::tuple{"disc", l->disc_x, l->disc_y},
                                     {"hole", l->hole_x, l->hole_y}}) {
      EXPECT_GE(d.At(d.grey, x, y), 224) << what;
      EXPECT_EQ(d.At(d.alpha, x, y), 255) << what;
    }
    EXPECT_GE(d.At(d.grey, l->bar_x, l->bar_y), 0);
    EXPECT_LE(d.At(d.grey, l->bar_x, l->bar_y), 48) << "the 8's middle bar";

    // The ball is dark at its lower edge and lit from above: were the rows stored top first,
    // the lit rim would land at the bottom.
    const int mid = e.size / 2;
    EXPECT_FALSE(d.masked[(e.size - 2) * e.size + mid]);
    EXPECT_GE(d.At(d.grey, mid, e.size - 2), 0);
    EXPECT_LE(d.At(d.grey, mid, e.size - 2), 48) << "lower edge of the ball";
    EXPECT_GT(d.At(d.grey, mid, l->rim_row), d.At(d.grey, mid, last - l->rim_row) + 20);
  }
}

TEST(IcoTest, MaskMarksTheTransparentPixelsAndBothDepthsShowTheSamePicture) {
  for (const int size : {48, 32, 16}) {
    SCOPED_TRACE(size);
    Decoded depth8, depth32;
    for (int i = 0; i < kEntries; ++i) {
      const Entry e = EntryAt(i);
      if (e.size == size) (e.bits == 8 ? depth8 : depth32) = Decode(e);
    }
    ASSERT_EQ(depth8.size, size);
    ASSERT_EQ(depth32.size, size);
    for (int p = 0; p < size * size; ++p) {
      const bool see_through = depth32.alpha[p] < 128;
      ASSERT_EQ(depth32.masked[p], see_through) << "pixel " << p;
      ASSERT_EQ(depth8.masked[p], see_through) << "pixel " << p;
      if (see_through) continue;
      ASSERT_GE(depth8.grey[p], 0) << "pixel " << p << " is not grey";
      ASSERT_EQ(depth8.grey[p], depth32.grey[p]) << "pixel " << p;
    }
  }
}

// --- omenix-NN.png ---------------------------------------------------------------------

/// The rows of a PNG's image data as make_icon writes them: a zlib stream of stored deflate
/// blocks, every row unfiltered. Fails the test on anything else.
Bytes StoredImageData(const Bytes& zlib) {
  Bytes data;
  EXPECT_GE(zlib.size(), 6u);
  if (zlib.size() < 6) return data;
  EXPECT_EQ(zlib[0] & 0x0F, 8) << "deflate";
  EXPECT_EQ((zlib[0] << 8 | zlib[1]) % 31, 0) << "zlib header check bits";
  std::size_t at = 2;
  for (bool last = false; !last;) {
    if (at + 5 > zlib.size()) {
      ADD_FAILURE() << "truncated deflate stream";
      return data;
    }
    last = zlib[at] & 1;
    if ((zlib[at] >> 1 & 3) != 0) {
      ADD_FAILURE() << "a compressed block: this test reads stored blocks only";
      return data;
    }
    const std::uint32_t length = Le(zlib, at + 1, 2);
    EXPECT_EQ(Le(zlib, at + 3, 2), ~length & 0xFFFF);
    at += 5;
    if (at + length > zlib.size()) {
      ADD_FAILURE() << "truncated stored block";
      return data;
    }
    data.insert(data.end(), zlib.begin() + at, zlib.begin() + at + length);
    at += length;
  }
  EXPECT_EQ(at + 4, zlib.size());
  std::uint32_t a = 1, b = 0;
  for (const std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(Be32(zlib, at), b << 16 | a) << "Adler-32";
  return data;
}

TEST(PngTest, EachSizeIsAValidRgbaPngOfTheIconsPicture) {
  for (const int size : {48, 32, 16}) {
    SCOPED_TRACE(size);
    const Bytes png = ReadFile(kResDir / ("omenix-" + std::to_string(size) + ".png"));
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_GE(png.size(), signature.size());
    ASSERT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));

    std::vector<std::string> types;
    Bytes idat;
    std::size_t at = signature.size();
    while (at + 12 <= png.size()) {
      const std::uint32_t length = Be32(png, at);
      ASSERT_LE(at + 12 + length, png.size());
      const std::string type(png.begin() + at + 4, png.begin() + at + 8);
      const auto body = png.begin() + at + 8;
      EXPECT_EQ(Be32(png, at + 8 + length), Crc32(png.begin() + at + 4, body + length))
          << type << " CRC";
      if (type == "IHDR") {
        ASSERT_EQ(length, 13u);
        EXPECT_EQ(Be32(png, at + 8), static_cast<std::uint32_t>(size));   // width
        EXPECT_EQ(Be32(png, at + 12), static_cast<std::uint32_t>(size));  // height
        // 8 bits per channel, RGBA, deflate, adaptive filters, not interlaced
        EXPECT_EQ(Bytes(body + 8, body + 13), (Bytes{8, 6, 0, 0, 0}));
      }
      if (type == "IDAT") idat.insert(idat.end(), body, body + length);
      types.push_back(type);
      at += 12 + length;
    }
    EXPECT_EQ(at, png.size()) << "bytes after the last chunk";
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");

    // The pixels are the 32-bit icon image's, row for row.
    const Bytes rows = StoredImageData(idat);
    const std::size_t stride = 1 + 4 * static_cast<std::size_t>(size);
    ASSERT_EQ(rows.size(), stride * size);
    Decoded icon;
    for (int i = 0; i < kEntries; ++i) {
      if (EntryAt(i).size == size && EntryAt(i).bits == 32) icon = Decode(EntryAt(i));
    }
    ASSERT_EQ(icon.size, size);
    for (int y = 0; y < size; ++y) {
      ASSERT_EQ(rows[y * stride], 0) << "row " << y << " filter";
      for (int x = 0; x < size; ++x) {
        const std::size_t p = y * stride + 1 + 4 * x;
        const int grey = icon.At(icon.grey, x, y), alpha = icon.At(icon.alpha, x, y);
        ASSERT_EQ(Bytes(rows.begin() + p, rows.begin() + p + 4),
                  (Bytes{static_cast<std::uint8_t>(grey), static_cast<std::uint8_t>(grey),
                         static_cast<std::uint8_t>(grey), static_cast<std::uint8_t>(alpha)}))
            << "pixel " << x << "," << y;
      }
    }
  }
}

}  // namespace
