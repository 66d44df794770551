/*
 * Gathers the store's state and its answers about engines into one value for the page rules. The
 * state is passed as pointers and the questions as callbacks, so the result must not outlive the
 * store or the ports.
 */
#include "images/engine_facts.h"

#include "kit/ports.h"
#include "kit/text.h"
#include "store/image_state.h"
#include "store/image_store.h"
#include "store/status_state.h"

namespace images {

pages::EngineFacts engineFacts(const store::ImageStore& store, const kit::Ports* ports) {
  pages::EngineFacts facts;
  facts.image = &store.image();
  facts.imageAction = &store.imageAction();
  facts.imageMessage = &store.imageMessage();
  facts.command = &store.command();
  facts.comfy = &store.comfy();
  // Captures the store by reference and asks it at each call, so the answer is that of the moment.
  facts.engineRunning = [&store](const std::string& id) { return store.engineRunning(id); };
  facts.engineRefusal = [&store](const std::string& id) { return store.engineRefusal(id); };
  facts.canLoadEngine = [&store](const std::string& id) { return store.canLoadEngine(id); };
  facts.engineTitle = &store::ImageStore::engineTitle;
  if (ports) facts.canStart = [ports](const std::string& path) { return ports->canStart(kit::qs(path)); };
  return facts;
}

}  // namespace images
