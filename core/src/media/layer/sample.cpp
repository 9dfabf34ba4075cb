// The samples that cross the media layer: plain bytes, or a decoded
// picture made inside the layer (av/common.cpp).

#include "media/layer/layer.h"

#include <utility>

namespace tamsel::av {

Sample Sample::from_bytes(std::vector<std::uint8_t> bytes, Ticks time, Ticks duration) {
    Sample sample;
    sample.bytes_ = std::move(bytes);
    sample.time_ = time;
    sample.duration_ = duration;
    return sample;
}

Sample Sample::from_picture(std::shared_ptr<const Picture> picture, Ticks time, Ticks duration) {
    Sample sample;
    sample.picture_ = std::move(picture);
    sample.time_ = time;
    sample.duration_ = duration;
    return sample;
}

}  // namespace tamsel::av
