// Draws the site's PNG icons at build time: the same picture as icon.svg (a white V over a
// cyan-to-orange gradient), full-bleed so that it also works as a maskable icon, every corner
// of the V inside the central safe circle. Usage: make_icons OUTPUT_DIRECTORY

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Point {
    double x;
    double y;
};

// The V, in the 64 by 64 units of icon.svg.
constexpr std::array<Point, 7> kGlyph{{{16, 17}, {25, 17}, {32, 37}, {39, 17}, {48, 17}, {36.5, 47}, {27.5, 47}}};

struct Rgb {
    double r;
    double g;
    double b;
};

constexpr Rgb kCyan{0x06, 0xb6, 0xd4};
constexpr Rgb kRose{0xfb, 0x71, 0x85};
constexpr Rgb kOrange{0xf9, 0x73, 0x16};
constexpr double kRoseAt = 0.55;
constexpr Rgb kWhite{0xff, 0xff, 0xff};

// Even-odd test: a ray runs to the right of p, and each edge of the V it crosses flips the answer.
// At (32, 40) it crosses only the right outer edge, near x = 39.2, so the point is inside; at (32,
// 20) it crosses two edges and the point is outside.
bool inside(const Point& p) {
    bool in = false;
    for (std::size_t i = 0, j = kGlyph.size() - 1; i < kGlyph.size(); j = i++) {
        const Point& a = kGlyph[i];
        const Point& b = kGlyph[j];
        // The y test must come first: it holds only when the ends lie on different sides of p.y,
        // so horizontal edges are skipped and the divisor is never zero.
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
            in = !in;
        }
    }
    return in;
}

Rgb mix(const Rgb& a, const Rgb& b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// The gradient runs from the top-left corner (cyan) through rose to the bottom-right one
// (orange); the rose keeps the middle from turning grey.
Rgb background(const Point& p) {
    // The coordinates add up to between 0 and 128, so t runs from 0 to 1. The centre has t = 0.5,
    // which is 0.5 / 0.55, about 0.91, of the way from cyan to rose.
    const double t = (p.x + p.y) / 128.0;
    return t < kRoseAt ? mix(kCyan, kRose, t / kRoseAt) : mix(kRose, kOrange, (t - kRoseAt) / (1 - kRoseAt));
}

// RGB rows, 4 by 4 samples a pixel.
std::vector<std::uint8_t> render(int size) {
    constexpr int kSamples = 4;
    std::vector<std::uint8_t> pixels;
    pixels.reserve(static_cast<std::size_t>(size * size * 3));
    const double unit = 64.0 / size;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            Rgb sum{0, 0, 0};
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel in both
                    // directions, then scale to glyph units: at size 192 a pixel is a third of a
                    // unit wide.
                    const Point p{(x + (sx + 0.5) / kSamples) * unit, (y + (sy + 0.5) / kSamples) * unit};
                    const Rgb c = inside(p) ? kWhite : background(p);
                    sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
                }
            }
            constexpr double n = kSamples * kSamples;
            for (const double channel : {sum.r / n, sum.g / n, sum.b / n}) {
                // Adding 0.5 makes the truncating cast round to nearest; the average can't pass
                // 255, so the result fits a byte.
                pixels.push_back(static_cast<std::uint8_t>(channel + 0.5));
            }
        }
    }
    return pixels;
}

// Most significant byte first, as PNG stores its integers: 192 becomes 00 00 00 C0.
void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and the data but not the length, so these two are joined before it
    // is taken.
    const std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string png(int size) {
    const std::vector<std::uint8_t> pixels = render(size);
    std::vector<std::uint8_t> raw;
    // PNG wants a filter byte before every row, so at size 192 a row is 576 bytes in pixels and
    // 577 in raw.
    const std::size_t row = static_cast<std::size_t>(size) * 3;
    for (int y = 0; y < size; ++y) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), pixels.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y)),
                   pixels.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y + 1)));
    }
    // Goes into compress2 as the room available and comes back as the bytes written, so packed is
    // cut to it afterwards.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                  9) != Z_OK) {
        return {};
    }
    packed.resize(packed_size);
    std::string header;
    put32(header, static_cast<std::uint32_t>(size));
    put32(header, static_cast<std::uint32_t>(size));
    // The explicit length keeps the zero bytes, the first of which would otherwise end the string.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter choice, no interlace
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_icons OUTPUT_DIRECTORY\n", stderr);
        return 1;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    const std::array<std::pair<const char*, int>, 3> icons{{
        {"icon-192.png", 192}, {"icon-512.png", 512}, {"apple-touch-icon.png", 180}}};
    for (const auto& [name, size] : icons) {
        const std::string bytes = png(size);
        std::ofstream file(directory / name, std::ios::binary | std::ios::trunc);
        file << bytes;
        // Writes are buffered, so a failure may show only at the flush. Empty bytes mean that
        // png() could not compress the image.
        if (bytes.empty() || !file.flush()) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", name);
            return 1;
        }
    }
    return 0;
}
