#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sim/picture.h"

namespace sim {

namespace {

// A small, fully specified generator, so that every build and every machine makes the same
// pictures (the standard distributions are not specified bit for bit).
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Range(double low, double high) { return low + (high - low) * Unit(); }
    // Roughly normal (sum of four uniforms), zero mean, unit deviation.
    double Gauss() { return (Unit() + Unit() + Unit() + Unit() - 2.0) * 1.7320508; }

  private:
    std::uint64_t state_;
};

double LatticeValue(int x, int y, std::uint32_t salt) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x8DA6B343u ^
                      static_cast<std::uint32_t>(y) * 0xD8163841u ^ salt * 0xCB1AB31Fu;
    h ^= h >> 13;
    h *= 0x5BD1E995u;
    h ^= h >> 15;
    return static_cast<double>(h & 0xFFFF) / 32767.5 - 1.0;
}

// Smoothly interpolated lattice noise with cells of `cell` pixels, in -1..1.
double ValueNoise(double x, double y, double cell, std::uint32_t salt) {
    const double fx = x / cell, fy = y / cell;
    const int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
    double tx = fx - ix, ty = fy - iy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double top = LatticeValue(ix, iy, salt) * (1 - tx) + LatticeValue(ix + 1, iy, salt) * tx;
    const double bottom =
        LatticeValue(ix, iy + 1, salt) * (1 - tx) + LatticeValue(ix + 1, iy + 1, salt) * tx;
    return top * (1 - ty) + bottom * ty;
}

// Octaves with amplitude proportional to their scale: the 1/f amplitude spectrum of natural
// scenes, from `largest` pixels down to two.
double FractalNoise(double x, double y, double largest, std::uint32_t salt) {
    double sum = 0, amplitude = 1, norm = 0;
    for (double cell = largest; cell >= 2; cell /= 2) {
        sum += amplitude * ValueNoise(x, y, cell, salt++);
        norm += amplitude;
        amplitude *= 0.6;
    }
    return sum / norm;
}

// One occluding shape of the scene: a disc or a rotated rectangle with a shaded, textured surface.
struct Leaf {
    bool disc;
    double cx, cy, a, b, cosT, sinT;
    double colour[3];
    double shadeX, shadeY;   // brightness gradient across the shape
    double textureCell;      // grain of the surface texture
    double textureStrength;  // its contrast
    std::uint32_t salt;

    bool Covers(double x, double y) const {
        const double dx = x - cx, dy = y - cy;
        const double u = dx * cosT + dy * sinT, v = -dx * sinT + dy * cosT;
        if (disc) {
            return (u * u) / (a * a) + (v * v) / (b * b) <= 1;
        }
        return std::fabs(u) <= a && std::fabs(v) <= b;
    }
};

std::uint8_t Clamp(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l));
}

}  // namespace

// A "dead leaves" scene: shapes of power-law sizes painted over each other (which gives the edge
// and size statistics of photographs), each with shading and its own grain, over a 1/f
// background, plus sensor noise.
Picture MakeNaturalScene(int width, int height, unsigned seed) {
    Picture picture{width, height,
                    std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 3)};
    Random random(seed);
    const double scale = std::max(width, height) / 640.0;
    std::vector<Leaf> leaves;
    const int leafCount = 260;
    for (int i = 0; i < leafCount; ++i) {
        Leaf leaf{};
        leaf.disc = random.Unit() < 0.5;
        // Sizes from a power law between 4 and 220 pixels (at 640 wide), large ones first so that
        // small ones lie on top.
        const double t = static_cast<double>(i) / leafCount;
        const double size = scale * 220.0 * std::pow(4.0 / 220.0, t) * random.Range(0.7, 1.3);
        leaf.cx = random.Range(-0.1, 1.1) * width;
        leaf.cy = random.Range(-0.1, 1.1) * height;
        leaf.a = size;
        leaf.b = size * random.Range(0.3, 1.0);
        const double angle = random.Range(0, 3.14159265);
        leaf.cosT = std::cos(angle);
        leaf.sinT = std::sin(angle);
        // Muted natural colours: a brightness and a hue around earthy and foliage tones.
        const double level = random.Range(30, 220);
        leaf.colour[0] = level * random.Range(0.7, 1.25);
        leaf.colour[1] = level * random.Range(0.75, 1.2);
        leaf.colour[2] = level * random.Range(0.6, 1.15);
        leaf.shadeX = random.Range(-0.5, 0.5) / std::max(size, 1.0);
        leaf.shadeY = random.Range(-0.5, 0.5) / std::max(size, 1.0);
        leaf.textureCell = scale * random.Range(3, 24);
        leaf.textureStrength = random.Range(8, 45);
        leaf.salt = static_cast<std::uint32_t>(random.Next());
        leaves.push_back(leaf);
    }
    const double noise = 2.5;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double px = x / scale, py = y / scale;
            double rgb[3];
            const double sky = FractalNoise(px, py, 160, 7);
            rgb[0] = 110 + 60 * sky;
            rgb[1] = 120 + 55 * sky;
            rgb[2] = 100 + 50 * sky;
            for (auto leaf = leaves.rbegin(); leaf != leaves.rend(); ++leaf) {
                if (!leaf->Covers(x, y)) {
                    continue;
                }
                const double shade =
                    1 + (x - leaf->cx) * leaf->shadeX + (y - leaf->cy) * leaf->shadeY;
                const double grain =
                    leaf->textureStrength * FractalNoise(x, y, leaf->textureCell, leaf->salt);
                for (int c = 0; c < 3; ++c) {
                    rgb[c] = leaf->colour[c] * shade + grain;
                }
                break;
            }
            std::uint8_t* p = picture.Pixel(x, y);
            const double shared = noise * random.Gauss();
            for (int c = 0; c < 3; ++c) {
                p[c] = Clamp(rgb[c] + shared + 0.5 * noise * random.Gauss());
            }
        }
    }
    return picture;
}

Picture MakeSensorNoise(int width, int height, unsigned seed) {
    Picture picture{width, height,
                    std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 3)};
    Random random(seed);
    for (std::uint8_t& byte : picture.rgb) {
        byte = static_cast<std::uint8_t>(random.Next() >> 56);
    }
    return picture;
}

}  // namespace sim
