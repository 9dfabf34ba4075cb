// Poster textures: uploaded once per picture on the UI thread.

#include "state/poster_textures.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "jobs/queue.h"

namespace tamsel {

namespace {

// One opaque black RGBA pixel, used as the 1×1 fallback picture; it has static storage, so the
// pointer `checked_pixels` returns still points at it after the call ends.
constexpr std::uint8_t kBlackPixel[4] = {0, 0, 0, 255};

// True only when both pointers share one control block, so neither orders before the other, and
// that picture is still alive; an empty `picture` never matches because an empty weak pointer is
// expired, so each `get` with a null picture uploads again.
bool same_picture(const std::weak_ptr<const FrameImage>& a, const std::shared_ptr<const FrameImage>& b) {
    return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

}  // namespace

// Hands back the buffer only when `width * height * 4` bytes fit in it and each side fits a
// `GLsizei`; anything else, including a zero side, gives the black pixel. Example: 2×3 needs 24
// bytes, so a 20-byte buffer gives 1×1 black.
PosterPixels checked_pixels(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
    if (width > 0 && height > 0) {
        const std::uint64_t needed = std::uint64_t{width} * std::uint64_t{height} * 4;
        // 32-bit sides give at most 2^66: check the multiplication did not wrap.
        const bool fits = needed / 4 / width == height;
        // `glTexImage2D` takes signed `GLsizei` sides, so a larger side would turn negative in the
        // cast below.
        constexpr auto kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<GLsizei>::max());
        if (fits && needed <= rgba.size() && width <= kMaxSide && height <= kMaxSide) return {rgba.data(), width, height};
    }
    return {kBlackPixel, 1, 1};
}

PosterPixels poster_pixels(const FrameImage& picture) { return checked_pixels(picture.pixels, picture.width, picture.height); }

// The GL texture name is carried in the bits of the `ImTextureID`, and 0 means make a new one;
// null comes back when GL gives no name. The caller's 2D binding is saved and restored, so
// uploading leaves the bound texture as it was.
ImTextureID upload_texture(ImTextureID existing, const PosterPixels& pixels) {
    if (glfwGetCurrentContext() == nullptr) return existing;
    auto texture = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(existing));
    if (texture == 0) glGenTextures(1, &texture);
    if (texture == 0) return nullptr;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // RGBA rows are `4 * width` bytes, always a multiple of 4, so the data needs no row padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(pixels.width), static_cast<GLsizei>(pixels.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, pixels.rgba);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

// The name is ignored, and each upload passes null as `existing`, so every `get` makes a fresh
// texture and the one it replaces is freed separately through `release`.
TextureUploader gl_texture_uploader() {
    TextureUploader uploader;
    uploader.upload = [](const std::string&, const PosterPixels& pixels) { return upload_texture(nullptr, pixels); };
    uploader.release = [](ImTextureID id) {
        // Without a context the textures went with it.
        if (id == nullptr || glfwGetCurrentContext() == nullptr) return;
        const auto texture = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id));
        glDeleteTextures(1, &texture);
    };
    return uploader;
}

// The source's map is cleared because a moved-from map is left in an unspecified state; clearing
// it stops the source's destructor from freeing textures this object now owns.
PosterTextures::PosterTextures(PosterTextures&& other) noexcept
    : uploader_(std::move(other.uploader_)), entries_(std::move(other.entries_)), next_serial_(other.next_serial_) {
    other.entries_.clear();
}

// This object's own textures are freed first, through its old uploader, before it takes over the
// other's.
PosterTextures& PosterTextures::operator=(PosterTextures&& other) noexcept {
    if (this != &other) {
        release_all();
        uploader_ = std::move(other.uploader_);
        entries_ = std::move(other.entries_);
        next_serial_ = other.next_serial_;
        other.entries_.clear();
    }
    return *this;
}

PosterTextures::~PosterTextures() { release_all(); }

// An entry whose upload gave null, or an uploader without `release`, frees nothing.
void PosterTextures::release(const Entry& entry) {
    if (uploader_.release && entry.texture.id != nullptr) uploader_.release(entry.texture.id);
}

void PosterTextures::release_all() {
    for (const auto& [key, entry] : entries_) release(entry);
    entries_.clear();
}

// An entry is reused only when it holds the same live picture. Otherwise a new texture is uploaded
// and gets a fresh serial, even when no upload function is set. Only after that is the old texture
// freed, and the new one takes the old map slot.
PosterTexture PosterTextures::get(std::uint64_t job, bool copy, const std::shared_ptr<const FrameImage>& picture) {
    const Key key{job, copy};
    const auto found = entries_.find(key);
    if (found != entries_.end() && same_picture(found->second.picture, picture)) return found->second.texture;

    // A null picture is read as a default `FrameImage`, so it goes through the same size check as
    // any other.
    static const FrameImage kEmpty;
    const PosterPixels pixels = poster_pixels(picture ? *picture : kEmpty);
    Entry entry;
    entry.picture = picture;
    entry.texture.name = fmt::format("poster-{}-{}", job, copy ? "true" : "false");
    entry.texture.width = pixels.width;
    entry.texture.height = pixels.height;
    entry.texture.serial = next_serial_++;
    if (uploader_.upload) entry.texture.id = uploader_.upload(entry.texture.name, pixels);
    if (found != entries_.end()) {
        release(found->second);
        found->second = std::move(entry);
        return found->second.texture;
    }
    return entries_.emplace(key, std::move(entry)).first->second.texture;
}

// Every entry is checked against every job. Both keys of a listed job stay; erasing returns the
// next iterator, so the loop does not advance past the erased entry twice.
void PosterTextures::drop_gone(const std::vector<Job>& jobs) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        bool present = false;
        for (const Job& job : jobs) present = present || job.id == it->first.job;
        if (present) {
            ++it;
        } else {
            release(it->second);
            it = entries_.erase(it);
        }
    }
}

// A job with a copy poster is shown and cached under the `copy` key; its source-poster entry stays
// cached until `drop_gone` removes the job.
std::optional<PosterTexture> poster_texture(PosterTextures& textures, const Job& job) {
    if (job.copy_poster) return textures.get(job.id, true, job.copy_poster);
    if (job.poster) return textures.get(job.id, false, job.poster);
    return std::nullopt;
}

}  // namespace tamsel
