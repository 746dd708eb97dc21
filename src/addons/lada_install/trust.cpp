#include "addons/lada_install/trust.hpp"

namespace varnica::addons::lada {

LadaTrust default_lada_trust() {
  LadaTrust t;
  t.source_url = "https://github.com/varnica-app/varnica-lada/tree/v0.1.0";
  t.upstream_repository = "https://github.com/ladaapp/lada";
  t.upstream_revision = "5f3c2b1a9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b";
  t.model_repository = "https://huggingface.co/ladaapp/lada";
  t.model_revision = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
  t.release_base = "https://github.com/varnica-app/varnica-lada/releases/download/v0.1.0";
  // The model digests are fixed with the first published release; until then none is
  // trusted, so no manifest passes the model identity check.
  t.models = {
      {"lada_mosaic_detection_model_v2.pt", {"", "detection", "v2", 45153839, false}},
      {"lada_mosaic_detection_model_v4_accurate.pt",
       {"", "detection", "v4-accurate", 45136630, false}},
      {"lada_mosaic_detection_model_v4_fast.pt", {"", "detection", "v4-fast", 5981796, true}},
      {"lada_mosaic_restoration_model_generic_v1.2.pth",
       {"", "restoration", "basicvsrpp-v1.2", 78441770, true}},
  };
  return t;
}

}  // namespace varnica::addons::lada
