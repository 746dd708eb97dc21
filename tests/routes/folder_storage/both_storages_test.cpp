// A folder acts the same whether its pictures live in its own database or, after the storage
// migration with the sources deleted, in the library's main database: each case below runs on
// a fresh two-folder library of each kind through the real server, real files and the real
// watcher, and must answer the same, leave the same pictures listed, keep every favourite and
// rating, and never make a database file for a folder kept in the main database.
#include "routes/folder_storage/two_folder_library.hpp"
#include "services/importer/import.hpp"
#include "services/task_queue/age_task.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace varnica::test {
namespace both_storages {

namespace fs = std::filesystem;
using nlohmann::json;
using Listing = std::set<std::string>;
using Items = std::map<std::string, json>;

// Runs a table of actions against a small library, once for each kind of storage, and holds both
// runs to one written answer and one expected listing. cases() builds the table and gtest turns
// each row into a test of its own. An action works through HTTP calls, direct file changes or a
// service call and returns JSON, which must not depend on the storage, so helpers such as scrub,
// queued_for and paths drop ids or turn them into paths first. The listing is read after the
// action has returned, so actions that rely on the watcher or the queue wait for the result
// themselves.
struct Case {
  std::string name;
  // When false, queued tasks stay pending for queued_for to read, and a file changed on disk goes
  // unnoticed until the case makes its own request. The scan case starts the worker itself, after
  // its request.
  bool worker;  // runs with the watcher and the task queue
  // Called once per storage, each time with another library, so it must carry nothing over from
  // one run to the next.
  std::function<json(TwoFolderLibrary&)> act;  // gives what it saw, free of ids
  // Compared as a whole: an extra member in what the action saw fails the case just as a missing
  // one does.
  json answer;
  Listing listed;
};

// Paths are relative to the media folder, so the first part is the folder's name on disk and
// changes when that folder is moved.
const Listing kStart = {"dir1/a.png", "dir1/b.png", "dir2/c.png", "dir2/d.png"};

Listing with(Listing listing, const std::vector<std::string>& add,
             const std::vector<std::string>& remove = {}) {
  for (const auto& p : remove) listing.erase(p);
  for (const auto& p : add) listing.insert(p);
  return listing;
}

Listing paths(const Items& items) {
  Listing out;
  for (const auto& [path, item] : items) out.insert(path);
  return out;
}

// An answer with what differs between two libraries of the same content taken out: ids,
// URLs (they carry ids), and the library's uuid and media folder in texts.
json scrub(json value, TwoFolderLibrary& lib) {
  // Matched by exact key at every depth. directory_id is left out on purpose of comparison: the
  // folders are numbered 1 and 2 in both kinds of library, and the expected answers check those
  // numbers.
  static const std::set<std::string> kIds = {"id",        "image_id",    "task_id",  "url",
                                             "thumbnail_url", "preview_url", "preview_key"};
  if (value.is_object()) {
    json out = json::object();
    for (auto& [key, member] : value.items()) {
      // The member is dropped, not blanked, so expected answers leave it out altogether:
      // {"message": "Scan queued", "task_id": 7} becomes {"message": "Scan queued"}.
      if (!kIds.count(key)) out[key] = scrub(member, lib);
    }
    return out;
  }
  if (value.is_array()) {
    for (auto& member : value) member = scrub(member, lib);
    return value;
  }
  if (value.is_string()) {
    std::string text = value;
    // The media path is replaced before the uuid. If the uuid were part of that path, replacing it
    // first would leave no path to match.
    for (const auto& [from, to] :
         {std::pair{lib.media().string(), std::string("<media>")}, {lib.uuid(), "<library>"}}) {
      // The search goes on from the start of the placeholder just put in, which ends because
      // neither placeholder contains the text sought. Both texts must be non-empty, since an empty
      // one would match again at every turn and the loop would not end.
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }
  return value;
}

// A member of an answer, or a text saying the answer has none.
json member(const json& answer, const std::string& key) {
  // Indexing a const json object with a key it lacks is undefined, so the key is checked first.
  // The text put in its place makes the comparison fail with the whole answer in view.
  return answer.is_object() && answer.contains(key) ? answer[key] : json("no " + key + " in " + answer.dump());
}

// Gives text because the id goes into URLs; a caller that needs the number parses it back. The id
// belongs to one library, so it may be compared within a run but must not appear in an expected
// answer.
std::string id_of(TwoFolderLibrary& lib, const std::string& path) {
  return std::to_string(lib.address(path)["image_id"].get<std::int64_t>());
}
// "/api/images/<id>" and the query naming the picture's folder and library.
std::string picture(TwoFolderLibrary& lib, const std::string& path, const std::string& tail = "") {
  // The tail goes before the query, so a caller adds further parameters to the result with "&", as
  // the delete with its file does.
  return TwoFolderLibrary::image_route(lib.address(path), tail);
}

// Writes a new picture beside its place and renames it there, as a copy tool finishes a file.
void drop(TwoFolderLibrary& lib, const std::string& path, int shade) {
  // The staging name lies in the media folder, outside dir1 and dir2, so the half-written picture
  // is not in a listed folder. The target's folder must exist already, or the rename throws.
  const fs::path made = lib.media() / "incoming.png";
  write_solid_image(made, 40, 30, {static_cast<double>(shade), 10, 200});
  // A rename replaces a file already at the target, which the case that rewrites dir2/d.png relies
  // on. The shade given there makes the new bytes differ, and so the hash.
  fs::rename(made, lib.media() / path);
}

// The listed pictures the queued tasks of `type` name, by path; a payload naming another
// library, or a picture or folder that is not listed, shows as "?".
json queued_for(TwoFolderLibrary& lib, const std::string& type) {
  // Keyed by folder and image id together, because folders with their own databases may each use
  // the same image id for a different picture.
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> by_address;
  for (const auto& [path, item] : lib.listed()) {
    const json at = TwoFolderLibrary::address_of(item);
    by_address[{at["directory_id"].get<std::int64_t>(), at["image_id"].get<std::int64_t>()}] = path;
  }
  // json(payload) puts each stored payload into the array as an object; without it the loop below
  // would get quoted strings. Tasks that a worker has taken are no longer pending, so cases using
  // this run without one. The type is pasted into the SQL as it stands and must be a plain
  // literal.
  const json payloads = json::parse(lib.main_text(
      "SELECT COALESCE(json_group_array(json(payload)), '[]') FROM task_queue WHERE task_type = '" +
      type + "' AND status = 'pending'"));
  // Sorted, so the order of queueing does not matter, and duplicates are kept, so a picture queued
  // twice shows up twice and fails the comparison.
  std::multiset<std::string> named;
  for (const json& p : payloads) {
    const std::string library = p.value("library_id", "primary");
    const auto it = by_address.find({p.value("directory_id", std::int64_t{0}),
                                     p.value("image_id", std::int64_t{0})});
    // A payload may name the library as "primary", by leaving it out, or by its uuid. Anything
    // that finds no listed picture keeps its full payload after the "?", so a failure shows what
    // was queued.
    named.insert((library == "primary" || library == lib.uuid()) && it != by_address.end()
                     ? it->second
                     : "? " + p.dump());
  }
  return json(std::vector<std::string>(named.begin(), named.end()));
}

constexpr const char* kBoundary = "folderstorageboundary";
json upload(TwoFolderLibrary& lib, std::int64_t directory_id, const std::string& name,
            const std::string& bytes) {
  const std::string b = kBoundary;
  // Each part ends with a line break that belongs to the boundary after it, so the file's bytes
  // arrive unchanged. The bytes must not contain the boundary line, and the name goes in
  // unescaped, so it must hold no quotes.
  const std::string form =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"directory_id\"\r\n\r\n" +
      std::to_string(directory_id) + "\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n" +
      bytes + "\r\n--" + b + "--\r\n";
  auto r = lib.client().post("/api/images/upload", form, "multipart/form-data; boundary=" + b);
  // Not fatal: the function has to return a value, so a bad status is recorded with its body and
  // the answer is still parsed.
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

json sidecars(TwoFolderLibrary& lib, const std::string& op, const std::vector<int>& dirs,
              bool overwrite = false) {
  json list = json::array();
  for (int d : dirs) list.push_back({{"library_id", lib.uuid()}, {"directory_id", d}});
  json body = {{"directories", list}};
  // Sent only on request, so import and absorb run with the server's default.
  if (overwrite) body["overwrite"] = true;
  return lib.call("POST", "/api/settings/wd14-sidecar/" + op, 200, body.dump())["summary"];
}

// The names become gtest names, so they must be unique and made of letters, digits or underscores.
// In the answers, a braced list turns into an object when each element is a pair starting with a
// string, and into an array otherwise. That is why an empty array is written as json::array():
// bare empty braces would give null.
std::vector<Case> cases() {
  return {
      {"ADroppedFileIsListedBesideTheOthers", true,
       [](TwoFolderLibrary& lib) {
         drop(lib, "dir1/new.png", 7);
         return json{{"listed", lib.listing_becomes([](const Items& items) {
                        return items.count("dir1/new.png") == 1;
                      })}};
       },
       {{"listed", true}},
       with(kStart, {"dir1/new.png"})},

      {"AFileRewrittenInPlaceIsListedWithItsNewContent", true,
       [](TwoFolderLibrary& lib) {
         drop(lib, "dir2/d.png", 99);
         // Hashed after the drop, so it stands for the new bytes. dir2/d.png is listed before and
         // after, so its path proves nothing; the listed url has to contain this hash.
         const std::string now = *services::importer::compute_file_hash(lib.folder(2) / "d.png");
         return json{{"listed", lib.listing_becomes([&](const Items& items) {
                        return items.count("dir2/d.png") &&
                               items.at("dir2/d.png").value("url", "").find(now) !=
                                   std::string::npos &&
                               items.size() == 4;
                      })}};
       },
       {{"listed", true}},
       kStart},

      {"ARenamedFileKeepsItsPicture", true,
       [](TwoFolderLibrary& lib) {
         // Read before the rename, while the picture can still be looked up by its old path. The
         // ids themselves differ between libraries, so the case reports only whether they match.
         const std::string before = id_of(lib, "dir1/a.png");
         fs::rename(lib.folder(1) / "a.png", lib.folder(1) / "a2.png");
         // Both halves are needed: a moment when old and new names are listed together must not
         // count as done.
         const bool listed = lib.listing_becomes([](const Items& items) {
           return items.count("dir1/a2.png") == 1 && items.count("dir1/a.png") == 0;
         });
         return json{{"listed", listed}, {"same picture", id_of(lib, "dir1/a2.png") == before}};
       },
       {{"listed", true}, {"same picture", true}},
       with(kStart, {"dir1/a2.png"}, {"dir1/a.png"})},

      {"ADeletedFileLeavesTheListing", true,
       [](TwoFolderLibrary& lib) {
         fs::remove(lib.folder(2) / "d.png");
         return json{{"gone", lib.listing_becomes([](const Items& items) {
                        return items.count("dir2/d.png") == 0;
                      })}};
       },
       {{"gone", true}},
       with(kStart, {}, {"dir2/d.png"})},

      {"AFolderMovedAwayWhileRunningAnswersNotFoundAndMarksWhatWasAskedFor",
       true,
       [](TwoFolderLibrary& lib) {
         // Both targets are made while the folder is in place, because the address of a.png is
         // looked up by its path. After the move they still ask for the old places.
         const std::string a = picture(lib, "dir1/a.png", "/file");
         const std::string b = (lib.folder(1) / "b.png").string();
         fs::rename(lib.folder(1), lib.media() / "moved-away");
         const auto answer = [&](const std::string& target) {
           const auto r = lib.client().get(target);
           return json{r.status, member(r.json(), "detail")};
         };
         json out;
         out["file"] = answer(a);
         // Marked once: the next request no longer finds a file to look at.
         out["file again"] = answer(a);
         // Asks by file path, not by id. b.png is missing from the expected listing as well, so a
         // request of this kind has to mark its picture too.
         out["dimensions"] = answer("/api/settings/util/dimensions?file_path=" + b);
         out["dir2"] = lib.client().get(picture(lib, "dir2/c.png", "/file")).status;
         return out;
       },
       {{"file", {404, "File not found on disk"}},
        {"file again", {404, "Image file not found"}},
        {"dimensions", {404, "File not found"}},
        {"dir2", 200}},
       with(kStart, {}, {"dir1/a.png", "dir1/b.png"})},

      {"AScanImportsNewFilesAndForgetsGoneOnes", false,
       [](TwoFolderLibrary& lib) {
         drop(lib, "dir1/e.png", 11);
         fs::remove(lib.folder(1) / "b.png");
         const json queued =
             lib.call("POST", "/api/directories/1/scan", 200, R"({"clean_deleted": true})");
         // Started only after the answer is taken, so the answer is that of a scan still queued.
         // Waiting for the queue to go idle then lets the scan finish before the listing is
         // compared.
         lib.start_worker();
         return json{{"scan", scrub(queued, lib)}, {"ran", lib.queue_idles()}};
       },
       {{"scan", {{"message", "Scan queued"}}}, {"ran", true}},
       with(kStart, {"dir1/e.png"}, {"dir1/b.png"})},

      {"VerifyForgetsPicturesWhoseFileIsGone", false,
       [](TwoFolderLibrary& lib) {
         // Folder 1 holds two pictures, so one is counted as deleted and b's neighbour a.png as
         // verified.
         fs::remove(lib.folder(1) / "b.png");
         return scrub(lib.call("POST", "/api/directories/1/verify"), lib);
       },
       {{"deleted", 1}, {"directory_id", 1}, {"drive_offline", 0}, {"verified", 1}},
       with(kStart, {}, {"dir1/b.png"})},

      {"CleanDeletedForgetsRecordsOfMissingFiles", false,
       [](TwoFolderLibrary& lib) {
         fs::remove(lib.folder(1) / "b.png");
         return scrub(lib.call("POST", "/api/directories/1/clean-deleted"), lib);
       },
       {{"directory_id", 1}, {"message", "Removed 1 records for missing files"}, {"removed", 1}},
       with(kStart, {}, {"dir1/b.png"})},

      {"CleanMissingForgetsGoneFilesOfEveryFolder", false,
       [](TwoFolderLibrary& lib) {
         // The request names no folder, so the file is taken from folder 2 to show that the
         // clean-up reaches beyond the first.
         fs::remove(lib.folder(2) / "d.png");
         return scrub(lib.call("POST", "/api/library/clean-missing"), lib);
       },
       {{"message", "Removed 1 missing file references"}, {"removed", 1}},
       with(kStart, {}, {"dir2/d.png"})},

      {"RepairFindsAFileMovedWithinItsFolder", false,
       [](TwoFolderLibrary& lib) {
         fs::create_directories(lib.folder(1) / "sub");
         // Two files remain on disk: b.png at its known place counts as valid, and sub/a.png is
         // matched to the record of a.png and counts as repaired. Nothing is removed.
         fs::rename(lib.folder(1) / "a.png", lib.folder(1) / "sub" / "a.png");
         return scrub(lib.call("POST", "/api/directories/1/repair"), lib);
       },
       {{"directory_id", 1}, {"files_on_disk", 2}, {"removed", 0}, {"repaired", 1}, {"valid", 1}},
       with(kStart, {"dir1/sub/a.png"}, {"dir1/a.png"})},

      {"PruneMovesEveryPictureButTheFavouritesAside", false,
       [](TwoFolderLibrary& lib) {
         // a.png is the one favourite of the starting library, so of the two pictures in folder 1
         // only b.png moves.
         json out = scrub(lib.call("POST", "/api/directories/1/prune", 200, "{}"), lib);
         out["in dumpster"] = fs::exists(lib.folder(1) / "dumpster" / "b.png");
         return out;
       },
       {{"directory_id", 1},
        {"dumpster_path", "<media>/dir1/dumpster"},
        {"failed", 0},
        {"moved", 1},
        {"in dumpster", true}},
       with(kStart, {}, {"dir1/b.png"})},

      {"APathChangeFollowsTheMovedFolder", false,
       [](TwoFolderLibrary& lib) {
         // The files move first and the server is told afterwards, so the new path exists when the
         // request arrives. Both records of folder 1 are then updated, and their listed paths
         // begin with "moved".
         fs::rename(lib.folder(1), lib.media() / "moved");
         return scrub(lib.call("PATCH", "/api/directories/1/path", 200,
                               json{{"new_path", (lib.media() / "moved").string()}}.dump()),
                      lib);
       },
       {{"directory_id", 1},
        {"files_updated", 2},
        {"message", "Path updated, 2 file references updated"},
        {"new_path", "<media>/moved"},
        {"old_path", "<media>/dir1"}},
       with(kStart, {"moved/a.png", "moved/b.png"}, {"dir1/a.png", "dir1/b.png"})},

      {"ReextractionQueuesATaskForEachPictureOfTheFolder", false,
       [](TwoFolderLibrary& lib) {
         // Elements of a braced list are evaluated from left to right, so the request runs before
         // the queue is read. Taking the two apart into function arguments would lose that order.
         return json{
             {"answer", scrub(lib.call("POST", "/api/directories/2/reextract-metadata"), lib)},
             {"tasks", queued_for(lib, "extract_metadata")}};
       },
       {{"answer",
         {{"directory_id", 2},
          {"message", "Queued metadata extraction for 2 images"},
          {"queued", 2},
          {"total_images", 2}}},
        {"tasks", {"dir2/c.png", "dir2/d.png"}}},
       kStart},

      {"RemovingAFolderAnswersWhatItRemovedAndKeepsItsFiles", false,
       [](TwoFolderLibrary& lib) {
         json out = scrub(lib.call("DELETE", "/api/directories/1"), lib);
         out["files kept"] =
             fs::exists(lib.folder(1) / "a.png") && fs::exists(lib.folder(1) / "b.png");
         out["folders"] = lib.get("/api/directories").value("directories", json::array()).size();
         return out;
       },
       {{"deleted", 1},
        {"image_count", 2},
        {"images_removed", true},
        {"removed_images", 2},
        {"files kept", true},
        {"folders", 1}},
       with(kStart, {}, {"dir1/a.png", "dir1/b.png"})},

      {"CurationDiscardsAndRestoresAPicture", false,
       [](TwoFolderLibrary& lib) {
         const std::string base = "/api/images/" + id_of(lib, "dir1/b.png");
         // The route carries only the image id, so the body says which folder and library it
         // belongs to.
         const json where = {{"directory_id", 1}, {"library_id", lib.uuid()}};
         json out;
         out["discard"] = scrub(lib.call("POST", base + "/curation-discard", 200, where.dump()), lib);
         // Looked at between the two calls, because restoring moves the file out of the dumpster
         // again.
         out["in dumpster"] = fs::exists(lib.folder(1) / "dumpster" / "b.png");
         out["restore"] = scrub(lib.call("POST", base + "/curation-restore", 200, where.dump()), lib);
         out["back"] = fs::exists(lib.folder(1) / "b.png");
         return out;
       },
       {{"discard", {{"discarded", true}, {"moved_files", 1}}},
        {"in dumpster", true},
        {"restore", {{"restored", true}, {"restored_files", 1}}},
        {"back", true}},
       kStart},

      {"AdjustingAPictureRewritesItsFileAndKeepsItsMarks", false,
       [](TwoFolderLibrary& lib) {
         // The hash of the content the change is meant for, read before the request; afterwards it
         // is out of date.
         const std::string hash = TwoFolderLibrary::file_hash_of(lib.listed()["dir1/a.png"]);
         const json done =
             lib.call("POST", picture(lib, "dir1/a.png", "/adjust"), 200,
                      json{{"brightness", 20}, {"expected_file_hash", hash}}.dump());
         // Listed afresh, so the favourite and rating are those after the rewrite. The fallbacks
         // below, false and an empty text, differ from the expected values, so a missing member
         // fails the case.
         const json item = lib.listed()["dir1/a.png"];
         return json{{"size", {done.value("width", 0), done.value("height", 0)}},
                     {"new content", done.value("file_hash", "") ==
                                         *services::importer::compute_file_hash(
                                             lib.folder(1) / "a.png")},
                     {"favourite", item.value("is_favorite", false)},
                     {"rating", item.value("rating", "")}};
       },
       {{"size", {40, 30}}, {"new content", true}, {"favourite", true}, {"rating", "x"}},
       kStart},

      {"AnAdjustmentPreviewIsMadeServedAndDeleted", false,
       [](TwoFolderLibrary& lib) {
         const json made = lib.call("POST", picture(lib, "dir2/c.png", "/preview-adjust"), 200,
                                    R"({"brightness": 10})");
         const std::string url = made.value("preview_url", "");
         // Without a url there is nothing to fetch, and returning the whole answer puts it into
         // the failure message.
         if (url.empty()) return made;
         // The order inside the braces matters: the preview is fetched before it is deleted.
         return json{{"adjustments", made["adjustments"]},
                     {"served", lib.client().get(url).status},
                     {"deleted", lib.call("DELETE", url)}};
       },
       {{"adjustments", {{"brightness", 10}, {"contrast", 0}, {"gamma", 0}}},
        {"served", 200},
        {"deleted", {{"deleted", 1}}}},
       kStart},

      {"AnUploadIsImportedIntoTheFolderAndFoundAgain", false,
       [](TwoFolderLibrary& lib) {
         // Written beside the two folders, not in them, so a listed picture in dir2 can only come
         // from the upload.
         write_solid_image(lib.media() / "up.png", 20, 20, {1, 2, 3});
         const std::string bytes = read_file(lib.media() / "up.png");
         const json first = upload(lib, 2, "pasted.png", bytes);
         const json second = upload(lib, 2, "pasted.png", bytes);
         // The two fallbacks differ, so two answers that both lack an image_id do not pass as the
         // same picture.
         return json{{"first", first.value("status", "")},
                     {"into", first.value("directory_id", 0)},
                     {"second", second.value("status", "")},
                     {"same picture", first.value("image_id", -1) == second.value("image_id", -2)}};
       },
       {{"first", "imported"}, {"into", 2}, {"second", "duplicate"}, {"same picture", true}},
       with(kStart, {"dir2/pasted.png"})},

      {"ABatchMoveTakesThePictureIntoTheOtherFolder", false,
       [](TwoFolderLibrary& lib) {
         const json done = lib.call("POST", "/api/images/batch/move", 200,
                                    json{{"items", {lib.address("dir1/a.png")}},
                                         {"target_directory_id", 2},
                                         {"target_library_id", lib.uuid()}}
                                        .dump());
         // Both places are checked, so a copy that leaves the original behind would fail.
         return json{{"answer", scrub(done, lib)},
                     {"moved", fs::exists(lib.folder(2) / "a.png") &&
                                   !fs::exists(lib.folder(1) / "a.png")}};
       },
       {{"answer", {{"errors", json::array()}, {"moved", 1}, {"total_requested", 1}}},
        {"moved", true}},
       with(kStart, {"dir2/a.png"}, {"dir1/a.png"})},

      {"DeletingAPictureWithoutItsFileKeepsTheFile", false,
       [](TwoFolderLibrary& lib) {
         json out = scrub(lib.call("DELETE", picture(lib, "dir1/b.png")), lib);
         out["file kept"] = fs::exists(lib.folder(1) / "b.png");
         return out;
       },
       {{"deleted", true}, {"file kept", true}},
       with(kStart, {}, {"dir1/b.png"})},

      {"DeletingAPictureWithItsFileRemovesTheFile", false,
       [](TwoFolderLibrary& lib) {
         json out = scrub(lib.call("DELETE", picture(lib, "dir2/c.png") + "&delete_file=true"), lib);
         out["file kept"] = fs::exists(lib.folder(2) / "c.png");
         return out;
       },
       {{"deleted", true}, {"file kept", false}},
       with(kStart, {}, {"dir2/c.png"})},

      {"TagUntaggedQueuesTheFolderThenTheRestOfTheLibrary", false,
       [](TwoFolderLibrary& lib) {
         // The order matters here too. Folder 2's pictures are queued first; the second request
         // covers the whole library yet queues only a.png and b.png, since c.png and d.png are
         // already pending. 2 + 2 gives four tasks, each picture once.
         return json{{"folder", lib.call("POST", "/api/library/tag-untagged?directory_id=2")},
                     {"library", lib.call("POST", "/api/library/tag-untagged")},
                     {"tasks", queued_for(lib, "tag")}};
       },
       {{"folder", {{"queued", 2}}},
        {"library", {{"queued", 2}}},
        {"tasks", {"dir1/a.png", "dir1/b.png", "dir2/c.png", "dir2/d.png"}}},
       kStart},

      {"DetectAgesQueuesEveryPicture", false,
       [](TwoFolderLibrary& lib) {
         return json{{"answer", lib.call("POST", "/api/library/detect-ages")},
                     {"tasks", queued_for(lib, "age_detect")}};
       },
       {{"answer", {{"queued", 4}}},
        {"tasks", {"dir1/a.png", "dir1/b.png", "dir2/c.png", "dir2/d.png"}}},
       kStart},

      {"TheDirectoryListShowsAgeResultsAndPendingTagTasks", false,
       [](TwoFolderLibrary& lib) {
         // Reads the folder list anew at each call, once with the tasks queued and once after
         // clearing. Ids are picked out by hand because scrub would drop a member named "id".
         const auto folders = [&] {
           json out = json::array();
           for (const json& d : lib.get("/api/directories").value("directories", json::array())) {
             out.push_back({member(d, "id"), member(d, "age_detected_pct"),
                            member(d, "pending_tag_tasks")});
           }
           return out;
         };
         // Stored straight through the service, so no detector has to run. One of folder 1's two
         // pictures then has a result, which gives 50.0 percent, while folder 2 stays at 0.0.
         const auto stored = services::task_queue::store_age_detection(
             lib.library(), 1, std::stoll(id_of(lib, "dir1/a.png")), {1, 30, 30, "30", "{}"});
         json out = {{"stored", static_cast<bool>(stored)}};
         lib.call("POST", "/api/library/tag-untagged?directory_id=2&library_id=" + lib.uuid());
         out["queued"] = folders();
         // Clears folder 2's two pending tasks, so its count goes from 2 to 0; the age share must
         // not change with it.
         out["cleared"] = lib.call("DELETE", "/api/library/queue/pending/directory/2?library_id=" +
                                                 lib.uuid());
         out["after"] = folders();
         return out;
       },
       {{"stored", true},
        {"queued", {{1, 50.0, 0}, {2, 0.0, 2}}},
        {"cleared", {{"cleared", 2}}},
        {"after", {{1, 50.0, 0}, {2, 0.0, 0}}}},
       kStart},

      {"StatisticsCountThePicturesOfEveryFolder", false,
       [](TwoFolderLibrary& lib) {
         const json stats = lib.get("/api/library/stats");
         json folders = json::array();
         for (const json& d : lib.get("/api/directories").value("directories", json::array())) {
           folders.push_back({member(d, "id"), member(d, "image_count")});
         }
         return json{{"total_images", member(stats, "total_images")},
                     {"favorites", member(stats, "favorites")},
                     {"watch_directories", member(stats, "watch_directories")},
                     {"untagged", lib.get("/api/library/untagged")},
                     {"folders", folders}};
       },
       {{"total_images", 4},
        {"favorites", 1},
        {"watch_directories", 2},
        {"untagged", {{"untagged_count", 4}}},
        {"folders", {{1, 2}, {2, 2}}}},
       kStart},

      {"MissingThumbnailsAreMadeAgain", false,
       [](TwoFolderLibrary& lib) {
         // Empties the folder but keeps it. Each of the four starting pictures then lacks its
         // thumbnail, hence 4 missing and 4 made.
         for (const auto& entry : fs::directory_iterator(lib.library().thumbnails_dir())) {
           fs::remove(entry.path());
         }
         return lib.call("POST", "/api/library/regenerate-thumbnails");
       },
       {{"failed", 0}, {"missing", 4}, {"regenerated", 4}},
       kStart},

      {"TagFilesAreImportedAbsorbedAndExported", false,
       [](TwoFolderLibrary& lib) {
         lib.call("POST", "/api/addons/wd14-sidecar/install", 200, R"({"accepted_license": false})");
         write_file(lib.folder(1) / "a.txt", "smile, blue_hair");
         write_file(lib.folder(2) / "c.txt", "cat");
         json out;
         // a.txt gives two tags to a.png; b.png has no tag file and counts as skipped. Import
         // leaves a.txt in place, while the absorb below deletes c.txt once its one tag is taken
         // over.
         out["import"] = sidecars(lib, "import", {1});
         out["absorb"] = sidecars(lib, "absorb", {2});
         out["absorbed file"] = fs::exists(lib.folder(2) / "c.txt");
         // Overwrites because a.txt is still there from the import. All four pictures get a file,
         // even b.png and d.png without tags, and the 2 + 1 tags add up to 3. The tags come out
         // sorted, so "smile, blue_hair" returns as "blue_hair, smile".
         out["export"] = sidecars(lib, "export", {1, 2}, true);
         out["exported"] = {read_file(lib.folder(1) / "a.txt"), read_file(lib.folder(2) / "c.txt")};
         out["smile"] = paths(lib.listed("&tags=smile"));
         out["cat"] = paths(lib.listed("&tags=cat"));
         return out;
       },
       {{"import", {{"directories", 1}, {"media_candidates", 2}, {"sidecars_failed", 0},
                    {"sidecars_found", 1}, {"sidecars_removed", 0}, {"sidecars_skipped", 1},
                    {"sidecars_succeeded", 1}, {"sidecars_written", 0}, {"tags_added", 2},
                    {"tags_parsed", 2}}},
        {"absorb", {{"directories", 1}, {"media_candidates", 2}, {"sidecars_failed", 0},
                    {"sidecars_found", 1}, {"sidecars_removed", 1}, {"sidecars_skipped", 1},
                    {"sidecars_succeeded", 1}, {"sidecars_written", 0}, {"tags_added", 1},
                    {"tags_parsed", 1}}},
        {"absorbed file", false},
        {"export", {{"directories", 2}, {"media_candidates", 4}, {"sidecars_failed", 0},
                    {"sidecars_found", 0}, {"sidecars_removed", 0}, {"sidecars_skipped", 0},
                    {"sidecars_succeeded", 4}, {"sidecars_written", 4}, {"tags_added", 0},
                    {"tags_parsed", 3}}},
        {"exported", {"blue_hair, smile\n", "cat\n"}},
        {"smile", json::array({"dir1/a.png"})},
        {"cat", json::array({"dir2/c.png"})}},
       kStart},

      {"ARestartKeepsEveryFolderWhereItsPicturesAre", false,
       [](TwoFolderLibrary& lib) {
         lib.restart();
         // Taken before the new file is dropped, so it shows what the restart alone left.
         json out = {{"after restart", paths(lib.listed())}};
         drop(lib, "dir2/new.png", 5);
         // The case does not call start_worker, yet the new file must be listed: the restarted
         // library has to watch its folders by itself.
         out["dropped"] = lib.listing_becomes(
             [](const Items& items) { return items.count("dir2/new.png") == 1; });
         return out;
       },
       {{"after restart", kStart}, {"dropped", true}},
       with(kStart, {"dir2/new.png"})},
  };
}

// gtest finds this through the namespace of Case; without it, a failure would print the raw bytes
// of the parameter.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BothStorages : public ::testing::TestWithParam<Case> {};

// Both storages run inside one test, each on a library built anew, so changes from the first run
// cannot reach the second. The checks are not fatal, so a difference in one storage does not hide
// the other's result. The storage check comes last, to see what the action and the listing left
// behind.
TEST_P(BothStorages, ActsTheSameInEitherStorage) {
  const Case& c = GetParam();
  for (const Storage storage : {Storage::Own, Storage::Main}) {
    SCOPED_TRACE(storage_name(storage));
    TwoFolderLibrary lib(storage);
    // A fatal failure while the library is being built does not leave this function by itself, so
    // it is checked here before anything uses the library.
    if (::testing::Test::HasFatalFailure()) return;
    if (c.worker) lib.start_worker();
    json seen;
    // File operations and JSON lookups in an action may throw. Caught here, the exception fails
    // this storage but the loop still goes on to the next; uncaught, it would end the whole test.
    try {
      seen = c.act(lib);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "thrown: " << e.what();
      continue;  // the library may be left without a server
    }
    EXPECT_EQ(seen, c.answer);
    EXPECT_EQ(paths(lib.listed()), c.listed);
    lib.expect_storage_kept();
  }
}

// Uses the case's name instead of gtest's running number, so a filter on a name still picks the
// same case after others are added or moved.
INSTANTIATE_TEST_SUITE_P(Cases, BothStorages, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace both_storages
}  // namespace varnica::test
