// The model routes under /api/settings/models: the list of downloadable models with their
// state, a download request, and one model's progress. Registered once while the router is
// built; the handlers may run on any thread.
#pragma once
#include "http/router.hpp"

#include <functional>
#include <memory>

namespace varnica::addons {
class ModelDownloads;
}

namespace varnica::routes::addons {

// Registers GET /api/settings/models, POST /api/settings/models/download and
// GET /api/settings/models/{model_name}/progress; downloads run as jobs handed to `spawn`
// (the blocking pool).
void register_model_routes(http::Router& router,
                           std::shared_ptr<varnica::addons::ModelDownloads> downloads,
                           std::function<void(std::function<void()>)> spawn);

}  // namespace varnica::routes::addons
