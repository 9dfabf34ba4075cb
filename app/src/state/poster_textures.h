#pragma once
// The window's poster textures: each job's source poster and, once made, its
// finished copy's poster, uploaded once per picture and kept until the job
// leaves the list.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <imgui.h>

#include "media/frames.h"

namespace tamsel {

struct Job;

// What a card draws a poster with.
struct PosterTexture {
    ImTextureID id = nullptr;  // null: no texture could be made (no GL context)
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t serial = 0;  // every upload gets a new one, never reused
    std::string name;          // "poster-7-false"
};

// The picture a texture is made of: RGBA with straight alpha, or one opaque
// black pixel when the picture is empty or its buffer is shorter than its
// size says (sizes computed in 64 bits).
struct PosterPixels {
    const std::uint8_t* rgba = nullptr;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};
PosterPixels poster_pixels(const FrameImage& picture);
PosterPixels checked_pixels(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);

// Fills a texture with the pixels, making it when `existing` is null: linear
// filtering, clamped to the edges. Without a GL context nothing is made and
// `existing` comes back.
ImTextureID upload_texture(ImTextureID existing, const PosterPixels& pixels);

// Uploads pixels as a texture with the given name; frees one. The window
// uses OpenGL on its UI thread; tests put their own in.
struct TextureUploader {
    std::function<ImTextureID(const std::string& name, const PosterPixels& pixels)> upload;
    std::function<void(ImTextureID)> release;
};

// OpenGL: linear filtering, clamped to the edges, no mipmaps; nothing is
// uploaded or freed while no GL context is current.
TextureUploader gl_texture_uploader();

class PosterTextures {
public:
    explicit PosterTextures(TextureUploader uploader = gl_texture_uploader()) : uploader_(std::move(uploader)) {}
    PosterTextures(PosterTextures&& other) noexcept;
    PosterTextures& operator=(PosterTextures&& other) noexcept;
    PosterTextures(const PosterTextures&) = delete;
    PosterTextures& operator=(const PosterTextures&) = delete;
    ~PosterTextures();

    // The texture of this job's picture, uploaded when the key has none or
    // was made from another picture (which it then replaces and frees).
    PosterTexture get(std::uint64_t job, bool copy, const std::shared_ptr<const FrameImage>& picture);

    // Frees the textures of jobs that are no longer in the list.
    void drop_gone(const std::vector<Job>& jobs);

    std::size_t size() const { return entries_.size(); }

private:
    struct Key {
        std::uint64_t job = 0;
        bool copy = false;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::uint64_t>()(key.job * 2 + (key.copy ? 1 : 0));
        }
    };
    struct Entry {
        // The picture's identity: a weak reference holds no share of the
        // picture, and its control block can never be taken by another
        // picture while the entry lives, so an address reused after the old
        // picture was freed is never mistaken for it.
        std::weak_ptr<const FrameImage> picture;
        PosterTexture texture;
    };

    void release(const Entry& entry);
    void release_all();

    TextureUploader uploader_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::uint64_t next_serial_ = 1;
};

// The texture a card shows: the copy's poster when there is one, else the
// source poster, else none.
std::optional<PosterTexture> poster_texture(PosterTextures& textures, const Job& job);

}  // namespace tamsel
