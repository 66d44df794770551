#pragma once

#include "pages/image_engine_page.h"

namespace store {
class ImageStore;
}  // namespace store

namespace kit {
class Ports;
}

namespace images {

// The store's answers as the image pages' rules read them; `ports` answers whether a launcher may
// be started (none: it may not).
pages::EngineFacts engineFacts(const store::ImageStore& store, const kit::Ports* ports);

}  // namespace images
