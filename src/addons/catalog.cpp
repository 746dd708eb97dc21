/*
 * Holds the add-on table and turns its enums and the runtime status into the words used in JSON.
 * The table is the single source for ids, packages and ports; lookups scan it and hand out
 * pointers into it, so callers own nothing. The name functions and status_json() are pure
 * conversions that keep no state.
 */
#include "addons/catalog.hpp"

#include <nlohmann/json.hpp>

namespace varnica::addons {

const std::vector<AddonCatalogEntry>& addon_catalog() {
  using R = AddonRuntime;
  using I = AddonInstallation;
  // A function-local static is initialised once even when several threads call first, and it is
  // const, so references and pointers into it stay valid while the program runs. The initialisers
  // are positional and must follow the member order of AddonCatalogEntry.
  static const std::vector<AddonCatalogEntry> catalog = {
      {"auto-tagger",
       "Auto Tagger",
       "Automatically tag images using ONNX-based classification models",
       {"onnxruntime", "numpy", "Pillow", "huggingface-hub==1.18.0"},
       18001,
       R::Sidecar,
       I::PythonVenv},
      {"age-detector",
       "Age Detector",
       "Detect and classify age ratings in images using deep learning",
       {"torch", "torchvision", "transformers", "ultralytics", "insightface", "onnxruntime",
        "numpy", "Pillow", "opencv-python-headless"},
       18002,
       R::Sidecar,
       I::PythonVenv},
      {"whisper-subtitles",
       "Whisper Subtitles",
       "Generate subtitles from video audio using Whisper speech recognition",
       {"faster-whisper==1.2.1", "numpy"},
       18003,
       R::Sidecar,
       I::PythonVenv},
      {"cast",
       "Chromecast/DLNA",
       "Cast media to Chromecast and DLNA-compatible devices on the local network",
       {"pychromecast==14.0.10", "async-upnp-client", "aiohttp"},
       18006,
       R::Sidecar,
       I::PythonVenv},
      {"svp",
       "SVP (SmoothVideo Project)",
       "High quality frame interpolation using VapourSynth and SVPflow",
       {"vapoursynth"},
       18008,
       R::Sidecar,
       I::PythonVenv},
      {"lada",
       "LADA Video Restoration",
       "Restore mosaic-obscured video using a managed accelerated sidecar",
       {},
       std::nullopt,
       R::Sidecar,
       I::ManagedBundle},
      {"curation-game",
       "Curation Game",
       "Rapidly keep or discard media from the current gallery view",
       {},
       std::nullopt,
       R::Builtin,
       I::Builtin},
      {"wd14-sidecar",
       "WD14 Text Sidecars",
       "Import, absorb, and export same-stem WD14 tag text files",
       {},
       std::nullopt,
       R::Builtin,
       I::Builtin},
  };
  return catalog;
}

// The pointer leads into the static table and must not be freed. A linear scan is enough for so
// few entries.
const AddonCatalogEntry* find_catalog_entry(std::string_view id) {
  for (const auto& entry : addon_catalog()) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::string_view runtime_name(AddonRuntime runtime) {
  return runtime == AddonRuntime::Builtin ? "builtin" : "sidecar";
}

std::string_view installation_name(AddonInstallation installation) {
  // Without a default label the compiler can warn when a new enumerator has no case. The return
  // after the switch only serves values outside the enum.
  switch (installation) {
    case AddonInstallation::PythonVenv:
      return "python_venv";
    case AddonInstallation::ManagedBundle:
      return "managed_bundle";
    case AddonInstallation::Builtin:
      return "builtin";
  }
  return "builtin";
}

// Gives a plain string for each state except Error, which becomes an object: failed("disk full")
// yields {"error": "disk full"}.
nlohmann::json status_json(const AddonStatus& status) {
  using S = AddonStatus::State;
  switch (status.state) {
    case S::NotInstalled:
      return "not_installed";
    case S::Installed:
      return "installed";
    case S::Starting:
      return "starting";
    case S::Stopping:
      return "stopping";
    case S::Repairing:
      return "repairing";
    case S::Running:
      return "running";
    case S::Stopped:
      return "stopped";
    case S::Error:
      // The double braces matter: a list holding one key-value pair becomes an object, while
      // single braces would give an array of two strings.
      return {{"error", status.error}};
  }
  return "not_installed";
}

}  // namespace varnica::addons
