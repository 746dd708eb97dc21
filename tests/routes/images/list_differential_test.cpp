// GET /api/images against a plain reference: a small library of generated images (ties in
// every sort key, NULL dates, hidden and switched-off directories, missing and discarded
// files, deleted tags) is listed through the real server for every sort and filter, page by
// page across the merge boundary, and each answer is compared with what a straightforward
// evaluation of the same rules over the generated records gives. Writes between requests
// (to directory databases, to the main database, a new directory database) must show at once.
// The same library is listed with every folder in its own database, with two folders' pictures
// in the main database, and with every folder's pictures there.
#include "app/state.hpp"
#include "db/directory_db.hpp"
#include "services/listing/list_item.hpp"
#include "support/app_test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace varnica::services::listing {
namespace {

using nlohmann::json;

// One file of a generated picture. The defaults describe a live file, so a record built from only
// a path and an extension is listable.
struct FileRow {
  std::string path;
  std::string ext;
  std::string status = "available";
  bool discarded = false;
};

// The reference's own copy of a picture row. Empty optionals are bound as NULL by insert_image,
// and compare and matches read the same fields, so whatever a test changes in the database it must
// also change here.
struct Img {
  std::int64_t id = 0;
  std::optional<std::string> original_filename;
  std::string created_at;
  bool recent = false;  // created a minute ago
  std::optional<std::string> modified;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> width, height;
  std::optional<double> duration;
  std::string rating = "pg";
  bool favorite = false;
  std::optional<std::int64_t> faces, min_age, max_age;
  std::optional<std::string> source;
  std::vector<FileRow> files;
  // expected_item writes the tag names in this order and JSON arrays compare by position, so the
  // order of an answer's tags is checked as well as their membership.
  std::vector<std::int64_t> tag_ids;  // ascending
};

// A folder with its switches and pictures. With has_row false there is no watch_directories row,
// and visible() then refuses the folder whatever its pictures are.
struct Dir {
  std::int64_t id = 0;
  bool has_row = true;
  std::optional<std::string> name;
  bool show_images = true, show_videos = true, family_safe = true;
  std::vector<Img> images;
};

Dir make_dir(std::int64_t id, bool has_row, std::optional<std::string> name = std::nullopt,
             bool show_images = true, bool show_videos = true, bool family_safe = true) {
  Dir d;
  d.id = id;
  d.has_row = has_row;
  d.name = std::move(name);
  d.show_images = show_images;
  d.show_videos = show_videos;
  d.family_safe = family_safe;
  return d;
}

// The filters a request carries, as the reference reads them.
struct Filters {
  // A picture must carry every name in tags and none in exclude_tags; ratings is a choice of which
  // one must match. An empty list restricts nothing.
  std::vector<std::string> tags, exclude_tags, ratings;
  bool favorites_only = false, exclude_favorites = false;
  std::optional<std::int64_t> min_age, max_age, min_height, min_duration, max_duration;
  std::optional<bool> has_faces;
  std::optional<std::string> orientation, timeframe, import_source, filename;
  std::string query;  // the same filters as a query string
};

// A minute ago, in UTC as SQLite writes it.
std::time_t recent_time() { return std::time(nullptr) - 60; }
// The text has the same shape as the fixed dates of the generator, so comparing the strings orders
// them by time. The clock is read at each call; a picture keeps the stamp it was given, so the
// database and the reference hold the same text.
std::string recent_stamp() {
  const std::time_t t = recent_time();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// SQLite's LIKE: "%" any run, "_" one character, ASCII letters without case.
bool like(std::string_view text, std::string_view pattern) {
  // The pattern is used up: this is a match only if the text is too, since LIKE must cover the
  // whole text.
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '%') {
    // Tries each place where the run could end, up to and including the end of the text, so "%"
    // may also stand for nothing. Bytes are stepped singly, and a split inside a character is
    // harmless for the patterns used here, which have a literal or the end after "%".
    for (std::size_t k = 0; k <= text.size(); ++k)
      if (like(text.substr(k), pattern.substr(1))) return true;
    return false;
  }
  if (text.empty()) return false;
  // One UTF-8 character of the text for "_".
  std::size_t n = 1;
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  // n is the byte length of the first character, so "_" takes a two-byte letter whole: for C3 89
  // the second byte has the top bits 10 and n becomes 2.
  if (pattern[0] == '_') return like(text.substr(n), pattern.substr(1));
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  // Other characters compare byte by byte with only A to Z folded, so an accented capital and its
  // small form do not match.
  return low(text[0]) == low(pattern[0]) && like(text.substr(1), pattern.substr(1));
}

// Folds A to Z only. The bytes of a multi-byte UTF-8 character lie outside that range and stay as
// they are, so the two spellings of the accented name keep different sort keys.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The comparison is exact. The generator writes its extensions in lower case, so no folding is
// needed here or in is_image_ext.
bool is_video_ext(const std::string& e) {
  return e == "mp4" || e == "webm" || e == "mov" || e == "avi" || e == "mkv";
}
bool is_image_ext(const std::string& e) {
  return e == "png" || e == "jpg" || e == "jpeg" || e == "gif" || e == "webp" || e == "bmp";
}

// Where the folders keep their pictures: each in its own database; folders 9 and 10 in the
// main database (one shows only videos, the other only images); every folder in the main
// database (4, a leftover database without a folder, stays a file).
enum class Layout { Own, Mixed, Main };
// RandomOrderKeepsTotalsAndMembers also uses this id as the folder part of the key for every
// main-database item, because such an item names no directory.
constexpr std::int64_t kSharedDir = 9;
constexpr std::int64_t kSharedImagesDir = 10;

// The last entry differs from the first only by its capital: sort names are case-sensitive, so it
// is an unknown name and must give the default order, newest first. EveryFilter walks this list by
// index modulo its 13 entries.
const std::vector<std::string> kSorts = {
    "newest",          "oldest",           "filename_asc",     "filename_desc",
    "filesize_largest", "filesize_smallest", "resolution_high", "resolution_low",
    "duration_longest", "duration_shortest", "folder_asc",     "folder_desc",
    "Newest"};

// The comparator of the merged list, over the generated records: -1, 0, 1 in list order.
int compare(const Img& a, const Img& b, const std::string& sort) {
  // Three-way comparison built from "<" alone, so one lambda serves strings, numbers and booleans.
  auto tw = [](const auto& x, const auto& y) { return x < y ? -1 : y < x ? 1 : 0; };
  // A picture without a modification date is placed by its creation date. Both are "YYYY-MM-DD
  // HH:MM:SS" texts, for which string order is time order.
  auto text_key = [](const Img& i) { return i.modified.value_or(i.created_at); };
  int c = 0;
  bool desc = false;
  if (sort == "oldest") {
    c = tw(text_key(a), text_key(b));
  } else if (sort == "filename_asc" || sort == "filename_desc") {
    c = tw(lower_ascii(a.original_filename.value_or("")), lower_ascii(b.original_filename.value_or("")));
    desc = sort == "filename_desc";
  } else if (sort == "filesize_largest" || sort == "filesize_smallest") {
    c = tw(a.size.value_or(0), b.size.value_or(0));
    desc = sort == "filesize_largest";
  } else if (sort == "resolution_high" || sort == "resolution_low") {
    // A missing side counts as 0 and makes the whole product 0, so a picture of unknown by 200
    // ties with one that has neither side.
    c = tw(a.width.value_or(0) * a.height.value_or(0), b.width.value_or(0) * b.height.value_or(0));
    desc = sort == "resolution_high";
  } else if (sort == "duration_longest") {
    c = tw(a.duration.value_or(0), b.duration.value_or(0));
    desc = true;
  } else if (sort == "duration_shortest") {
    // Pictures without a duration go last here: false sorts before true, so a duration of 0.0
    // leads the list and an absent one ends it. In duration_longest the two are equal, both read
    // as 0.
    c = tw(!a.duration.has_value(), !b.duration.has_value());
    if (c == 0) c = tw(a.duration.value_or(0), b.duration.value_or(0));
  } else if (sort == "folder_asc" || sort == "folder_desc") {
    c = tw(lower_ascii(a.source.value_or("")), lower_ascii(b.source.value_or("")));
    desc = sort == "folder_desc";
  } else {  // newest and every unknown name
    c = tw(text_key(a), text_key(b));
    desc = true;
  }
  // The id settles ties, which the generator makes common by drawing from short value lists.
  if (c == 0) c = tw(a.id, b.id);
  // The negation covers the id tie-break too. Pictures 3 and 7 with the same date come as 7, 3
  // under "newest" but as 3, 7 under "oldest". Zero is left only for equal ids from different
  // databases, and the stable sorts in reference() keep those in folder order.
  return desc ? -c : c;
}

// The entries point into dirs_, so a result is usable only until a folder or its picture list is
// changed; callers compute it afresh after each write.
struct Expected {
  struct Entry {
    const Dir* dir;
    const Img* img;
  };
  std::vector<Entry> page;
  std::vector<Entry> all;  // every match, in list order
  std::int64_t total = 0;
};

// Runs each test once per layout. Every write goes both to the server's databases and to dirs_,
// tag_names_ and family_locked_, from which reference() works out the answer that check() demands
// of the server.
class ImageListDifferential : public ::testing::TestWithParam<Layout> {
 protected:
  // Whether folder `dir` keeps its pictures in the main database (it has no database file).
  bool in_main(std::int64_t dir) const {
    switch (GetParam()) {
      case Layout::Own:
        return false;
      case Layout::Mixed:
        return dir == kSharedDir || dir == kSharedImagesDir;
      // Holds for any other id as well, so folder 6, which a test adds later, also goes to the
      // main database in this layout, while in Mixed it gets a database of its own.
      case Layout::Main:
        return dir != 4;
    }
    return false;
  }

  // The id of a folder's k-th picture: ids repeat across folder databases, not in the main one.
  std::int64_t image_id(std::int64_t dir, std::int64_t k) const {
    // Picture 3 of folder 9 is 903 in the main database and 3 in a database of its own. k has to
    // stay between 1 and 99 for the main ids not to run into the next folder's; this also leaves
    // 900 free for the unreadable row.
    return in_main(dir) ? dir * 100 + k : k;
  }

  // Used for a folder's first write and for later ones alike. A failure is recorded here and
  // returned as null, which the callers assert on before using the pool.
  std::shared_ptr<db::ConnectionPool> pool_of(std::int64_t dir) {
    if (in_main(dir)) return library().pool;
    auto pool = library().directory_dbs.create_directory_pool(dir);
    EXPECT_TRUE(pool);
    return pool ? *pool : nullptr;
  }

  void SetUp() override {
    // The tags come before any picture, because the main database accepts only links to tags that
    // exist.
    main_exec(
        "INSERT INTO tags (id, name, category) VALUES (1, 'cat', 'general'), (2, 'dog', "
        "'character'), (3, 'blue_sky', 'general');");
    // The fixed seed gives the same pictures in every run, apart from the stamps taken from the
    // clock. Make_image draws equally often in each layout, so the three layouts hold the same
    // pictures except for ids, paths and the tags the main database refuses.
    std::mt19937 rng(7);
    // 1 plain; 2 images only; 3 not family-safe; 4 a database without a directory row (a
    // leftover file, which lists nothing); 5 neither images nor videos.
    add_dir(make_dir(1, true, "Alpha"), 40, rng);
    add_dir(make_dir(2, true, std::nullopt, true, false), 30, rng);
    add_dir(make_dir(3, true, "Secret", true, true, false), 25, rng);
    add_dir(make_dir(4, false), 12, rng);
    add_dir(make_dir(5, true, "Off", false, false), 6, rng);
    add_dir(make_dir(kSharedDir, true, std::nullopt, false, true), 20, rng);
    add_dir(make_dir(kSharedImagesDir, true, std::nullopt, true, false), 15, rng);
  }

  db::Library& library() { return *server_.state().libraries.primary(); }

  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the failure
  // recorded.
  void main_exec(const std::string& sql) {
    auto conn = library().pool->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(sql)) << sql;
  }

  // The order and number of draws decide every later picture, so a draw added or moved here
  // changes the whole library after it. The folder may affect what is kept, as with the tags
  // below, but not how much is drawn.
  Img make_image(std::int64_t dir, std::int64_t id, std::mt19937& rng) {
    // A value listed twice is drawn twice as often. The repeated date below makes ties under the
    // date sorts, and the repeated "available" keeps most files listable.
    auto pick = [&](const auto& options) { return options[rng() % options.size()]; };
    static const std::vector<std::optional<std::string>> names = {
        std::nullopt, "Apple.png", "apple.png", "Zebra.png", "zebra.mp4",
        "\xC3\x89" "cran.png", "\xC3\xA9" "cran.jpg", "b_c.png", "bxc.mp4"};
    static const std::vector<std::optional<std::string>> modified = {
        std::nullopt, "2024-01-01 10:00:00", "2024-01-01 10:00:00", "2024-02-01 00:00:00",
        "2023-12-31 23:59:59"};
    // NULL and the empty text are different sources to the import_source filter but equal to the
    // folder sort; likewise the two spellings of beach tie in the sort while the filter tells them
    // apart.
    static const std::vector<std::optional<std::string>> sources = {
        std::nullopt, "", "/m/Beach", "/m/beach", "C:\\Pics"};
    static const std::vector<std::optional<std::int64_t>> sizes = {std::nullopt, 0, 100, 5000};
    static const std::vector<std::optional<std::int64_t>> sides = {std::nullopt, 100, 200};
    static const std::vector<std::optional<double>> durations = {std::nullopt, 0.0, 1.5, 30.0};
    static const std::vector<std::string> ratings = {"pg", "pg13", "r", "x", "xxx"};
    static const std::vector<std::optional<std::int64_t>> faces = {std::nullopt, 0, 2};
    static const std::vector<std::optional<std::int64_t>> ages = {std::nullopt, 10, 25};
    static const std::vector<std::string> statuses = {"available", "available", "available",
                                                      "missing", "drive_offline"};
    Img i;
    i.id = id;
    i.original_filename = pick(names);
    // One picture in four, on average, is dated 2001, two are dated 2024 and one a minute ago;
    // only the last kind sets recent, which the timeframe filters read.
    const int c = static_cast<int>(rng() % 4);
    i.recent = c == 3;
    i.created_at = c == 0 ? "2001-01-01 00:00:00" : c == 3 ? recent_stamp() : "2024-01-01 10:00:00";
    i.modified = pick(modified);
    i.size = pick(sizes);
    i.width = pick(sides);
    i.height = pick(sides);
    i.duration = pick(durations);
    i.rating = pick(ratings);
    i.favorite = rng() % 3 == 0;
    i.faces = pick(faces);
    i.min_age = pick(ages);
    // The oldest age is present exactly when the youngest is: 10 gives 10 or 20, and 25 gives 25
    // or 35. This range is what the two age filters are tested against.
    if (i.min_age) i.max_age = *i.min_age + (rng() % 2 ? 10 : 0);
    i.source = pick(sources);
    const std::string base = i.original_filename.value_or("noname.png");
    const int nfiles = rng() % 5 == 0 ? 2 : 1;
    for (int k = 0; k < nfiles; ++k) {
      FileRow f;
      // The first file takes its extension from the picture's name, while the second draws one of
      // its own. A picture can thus own both a video and an image file, which matters in folders
      // that show only one kind.
      f.ext = k == 0 ? base.substr(base.rfind('.') + 1) : (rng() % 2 ? "mp4" : "png");
      // The picture id and the file number keep the paths apart, while the name at the end gives
      // the filename filter something to find.
      f.path = "/lib/d" + std::to_string(dir) + "/" + std::to_string(id) + "_" +
               std::to_string(k) + "/" + base;
      f.status = pick(statuses);
      f.discarded = rng() % 10 == 0;
      i.files.push_back(f);
    }
    // All five draws are made in every layout, and the links the main database would refuse are
    // dropped only afterwards, so the random sequence stays the same.
    for (std::int64_t t = 1; t <= 5; ++t)  // 4 and 5 have no tag row in the main database
      if (rng() % 4 == 0) i.tag_ids.push_back(t);
    // The main database refuses links to tags it does not have.
    if (in_main(dir)) std::erase_if(i.tag_ids, [](auto t) { return t > 3; });
    return i;
  }

  void insert_image(std::int64_t dir, const Img& i) {
    const bool shared = in_main(dir);
    auto pool = pool_of(dir);
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare(
        "INSERT INTO images (id, filename, original_filename, file_hash, width, height, "
        "file_size, duration, rating, is_favorite, num_faces, min_detected_age, max_detected_age, "
        "created_at, import_source, file_modified_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    ASSERT_TRUE(st);
    // The hash is built from the folder and the picture id; the expected URLs spell out the same
    // "h<dir>_<id>", so the two places must change together.
    st->bind_all(i.id, "f" + std::to_string(i.id), i.original_filename,
                 "h" + std::to_string(dir) + "_" + std::to_string(i.id), i.width, i.height, i.size,
                 i.duration, i.rating, i.favorite, i.faces, i.min_age, i.max_age, i.created_at,
                 i.source, i.modified);
    ASSERT_TRUE(st->run());
    for (const FileRow& f : i.files) {
      // Only the main database records which directory a file belongs to.
      const std::string sql = shared ? "INSERT INTO image_files (image_id, original_path, "
                                       "file_extension, file_status, curation_discarded_at, "
                                       "watch_directory_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                                     : "INSERT INTO image_files (image_id, original_path, "
                                       "file_extension, file_status, curation_discarded_at) "
                                       "VALUES (?1, ?2, ?3, ?4, ?5)";
      auto st = (*conn)->prepare(sql);
      ASSERT_TRUE(st);
      st->bind_all(i.id, f.path, f.ext, f.status,
                   f.discarded ? std::optional<std::string>("2024-05-01") : std::nullopt);
      // Only the main-database statement has a sixth parameter, so this bind must stay behind the
      // condition.
      if (shared) st->bind(6, dir);
      ASSERT_TRUE(st->run());
    }
    for (std::int64_t t : i.tag_ids)
      ASSERT_TRUE((*conn)->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, ?2)",
                                   i.id, t));
  }

  // Writes the folder row first, then its pictures, and files the record in dirs_ last. A folder
  // without a row gets a database only.
  void add_dir(Dir d, int count, std::mt19937& rng) {
    if (d.has_row) {
      auto conn = library().pool->get();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute(
          "INSERT INTO watch_directories (id, path, name, show_images, show_videos, family_safe) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          d.id, "/lib/d" + std::to_string(d.id), d.name, d.show_images, d.show_videos,
          d.family_safe));
    }
    for (int k = 1; k <= count; ++k) {
      // Ids are unique in the main database.
      d.images.push_back(make_image(d.id, image_id(d.id, k), rng));
    }
    for (const Img& i : d.images) insert_image(d.id, i);
    dirs_[d.id] = std::move(d);
  }

  // A folder's own database may hold links to tags 4 and 5, which have no name. Such links are
  // ignored until the main database gains the tag and tag_names_ is given its entry.
  bool known_tag(std::int64_t t) const { return tag_names_.contains(t); }

  // A file on an offline drive still counts as live; only a missing or a discarded one does not.
  static bool live(const FileRow& r) { return r.status != "missing" && !r.discarded; }

  static bool after_local_midnight() {
    const std::time_t t = recent_time();
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    return t >= std::mktime(&local);
  }

  // Whether an image passes the filters, wherever its directory keeps it.
  bool matches(const Dir& d, const Img& i, const Filters& f) const {
    // One live file is enough, and a picture with none is left out of both the list and the total.
    // The main-database item relies on this when it looks up its first live file.
    if (std::none_of(i.files.begin(), i.files.end(), live)) return false;
    if (!d.show_images && !d.show_videos) return false;
    // With one kind switched off, any file of the other kind lets the picture through, even when
    // that file is not itself the live one.
    if (d.show_images != d.show_videos) {
      const bool any = std::any_of(i.files.begin(), i.files.end(), [&](const FileRow& r) {
        return d.show_images ? is_image_ext(r.ext) : is_video_ext(r.ext);
      });
      if (!any) return false;
    }
    // favorites_only wins when both favourite filters are set.
    if (f.favorites_only && !i.favorite) return false;
    if (!f.favorites_only && f.exclude_favorites && i.favorite) return false;
    if (!f.ratings.empty() &&
        std::find(f.ratings.begin(), f.ratings.end(), i.rating) == f.ratings.end())
      return false;
    // The age filters ask whether the detected range reaches the wanted one, so the lower limit is
    // held against the oldest face. With min_age 20, a picture of 10 to 20 passes and one of 10 to
    // 10 does not. Pictures without ages fail either limit.
    if (f.min_age && !(i.max_age && *i.max_age >= *f.min_age)) return false;
    if (f.max_age && !(i.min_age && *i.min_age <= *f.max_age)) return false;
    if (f.has_faces && *f.has_faces && !(i.faces && *i.faces > 0)) return false;
    // An unknown number of faces passes as "no faces"; only a known count other than 0 is refused.
    if (f.has_faces && !*f.has_faces && i.faces && *i.faces != 0) return false;
    if (f.timeframe == "year" && !i.recent) return false;
    if (f.timeframe == "today" && !(i.recent && after_local_midnight())) return false;
    // The search runs over the whole path, of every file whatever its state, not just over the
    // name shown.
    if (f.filename && std::none_of(i.files.begin(), i.files.end(), [&](const FileRow& r) {
          return like(r.path, "%" + *f.filename + "%");
        }))
      return false;
    auto has_tag = [&](const std::string& name) {
      for (std::int64_t t : i.tag_ids)
        if (known_tag(t) && tag_names_.at(t) == name) return true;
      return false;
    };
    for (const std::string& t : f.tags)
      if (!has_tag(t)) return false;
    for (const std::string& t : f.exclude_tags)
      if (has_tag(t)) return false;
    // The limit applies to the shorter side: at 150, a picture of 100 by 200 fails although its
    // height is 200. An unknown side fails as well.
    if (f.min_height) {
      if (!i.width || !i.height || std::min(*i.width, *i.height) < *f.min_height) return false;
    }
    if (f.orientation == "landscape" && !(i.width && i.height && *i.width > *i.height)) return false;
    if (f.orientation == "portrait" && !(i.width && i.height && *i.height > *i.width)) return false;
    if (f.orientation == "square" && !(i.width && i.height && *i.width == *i.height)) return false;
    if (f.min_duration && !(i.duration && *i.duration >= double(*f.min_duration))) return false;
    if (f.max_duration && !(i.duration && *i.duration <= double(*f.max_duration))) return false;
    // The special value selects pictures whose source is NULL. Any other value is compared
    // exactly, so an empty filter finds only an empty source: an empty optional never equals one
    // holding "".
    if (f.import_source) {
      if (*f.import_source == "__unfiled__") {
        if (i.source) return false;
      } else if (i.source != f.import_source) {
        return false;
      }
    }
    return true;
  }

  bool visible(const Dir& d) const { return d.has_row && (!family_locked_ || d.family_safe); }

  // The plain evaluation: filter every visible folder, sort everything, then cut out the page. The
  // total is taken before the cut, so it does not depend on the page.
  Expected reference(const Filters& f, const std::string& sort, std::int64_t page,
                     std::int64_t per_page, std::optional<std::int64_t> directory_id) const {
    Expected e;
    // The main database's images come first, then those of every directory with a database of
    // its own, by id.
    std::vector<std::int64_t> order;
    for (const auto& [id, d] : dirs_)
      if (in_main(id)) order.push_back(id);
    for (const auto& [id, d] : dirs_)
      if (!in_main(id)) order.push_back(id);
    // An id that is in no record, such as 99, is skipped in the loop below and gives an empty
    // answer with total 0, not an error.
    if (directory_id) order = {*directory_id};
    for (std::int64_t id : order) {
      const auto it = dirs_.find(id);
      if (it == dirs_.end() || !visible(it->second)) continue;
      const Dir& d = it->second;
      // An unknown tag name in `tags` empties the directory's answer.
      bool unknown = false;
      for (const std::string& t : f.tags) {
        bool found = false;
        for (const auto& [tid, name] : tag_names_) found = found || name == t;
        unknown = unknown || !found;
      }
      if (unknown) continue;
      std::vector<Expected::Entry> mine;
      for (const Img& i : d.images)
        if (matches(d, i, f)) mine.push_back({&d, &i});
      std::stable_sort(mine.begin(), mine.end(), [&](const auto& a, const auto& b) {
        return compare(*a.img, *b.img, sort) < 0;
      });
      e.all.insert(e.all.end(), mine.begin(), mine.end());
    }
    // Stability matters for pictures that compare equal, such as picture 3 of folders 1 and 2 with
    // the same date: they keep the order in which the folders were appended.
    std::stable_sort(e.all.begin(), e.all.end(), [&](const auto& a, const auto& b) {
      return compare(*a.img, *b.img, sort) < 0;
    });
    e.total = static_cast<std::int64_t>(e.all.size());
    // At 7 per page, page 3 starts at index 14. A start past the end leaves the page empty.
    const std::size_t start = static_cast<std::size_t>((page - 1) * per_page);
    for (std::size_t k = start; k < e.all.size() && k < start + per_page; ++k)
      e.page.push_back(e.all[k]);
    return e;
  }

  // The fields of an item the reference can tell.
  json expected_item(const Dir& d, const Img& i,
                     std::optional<std::int64_t> directory_id = std::nullopt) const {
    if (in_main(d.id)) return expected_shared_item(d, i, directory_id);
    // Links to tags without a name are left out of the item. In contrast to a main-database item,
    // the first file is shown here even if it is missing and another one is live.
    json tags = json::array();
    for (std::int64_t t : i.tag_ids) {
      if (known_tag(t)) tags.push_back(tag_names_.at(t));
    }
    const std::string lib = server_.state().libraries.primary()->uuid;
    return {{"id", i.id},
            {"directory_id", d.id},
            {"directory_name", d.has_row && d.name ? json(*d.name) : json()},
            {"library_id", lib},
            {"file_path", i.files[0].path},
            {"file_status", i.files[0].status},
            {"original_filename", i.original_filename ? json(*i.original_filename) : json()},
            {"file_modified_at", i.modified ? json(*i.modified) : json()},
            {"created_at", i.created_at},
            {"import_source", i.source ? json(*i.source) : json()},
            {"is_favorite", i.favorite},
            {"rating", i.rating},
            {"tags", tags},
            {"url", "/api/images/" + std::to_string(i.id) + "/file?directory_id=" +
                        std::to_string(d.id) + "&library_id=" + percent_encode_component(lib) +
                        "&file_hash=h" + std::to_string(d.id) + "_" + std::to_string(i.id)}};
  }

  // An image of the main database: no directory id, URLs naming it by its library and its
  // directory, its first live file and that file's directory name; its first file whatever
  // its state when nothing restricts the folders its files may lie in (every folder keeps its
  // pictures there, all are visible and the request names none).
  json expected_shared_item(const Dir& d, const Img& i,
                            std::optional<std::int64_t> directory_id) const {
    json tags = json::array();
    // at() throws for a tag without a name. That cannot happen for these pictures, since
    // make_image keeps only tags 1 to 3 for the main database.
    for (std::int64_t t : i.tag_ids) tags.push_back(tag_names_.at(t));
    const bool unrestricted = GetParam() == Layout::Main && !family_locked_ && !directory_id;
    // The search result is dereferenced unchecked, which holds only for pictures that passed
    // matches(), as it demands a live file.
    const FileRow& file =
        unrestricted ? i.files[0] : *std::find_if(i.files.begin(), i.files.end(), live);
    const std::string lib = server_.state().libraries.primary()->uuid;
    return {{"id", i.id},
            {"directory_id", nullptr},
            {"directory_name", d.name ? *d.name : "/lib/d" + std::to_string(d.id)},
            {"library_id", lib},
            {"file_path", file.path},
            {"file_status", file.status},
            {"original_filename", i.original_filename ? json(*i.original_filename) : json()},
            {"file_modified_at", nullptr},
            {"created_at", i.created_at},
            {"import_source", i.source ? json(*i.source) : json()},
            {"is_favorite", i.favorite},
            {"rating", i.rating},
            {"tags", tags},
            {"url", "/api/images/" + std::to_string(i.id) + "/file?directory_id=" +
                        std::to_string(d.id) + "&library_id=" + percent_encode_component(lib) +
                        "&file_hash=h" + std::to_string(d.id) + "_" + std::to_string(i.id)}};
  }

  // Reduces a server item to the keys the reference builds, so that whole objects can be compared
  // with one "==". A key absent from the answer becomes null and then equals an expected null.
  // Tags are cut down to their names, in the order given.
  static json seen_item(const json& item) {
    json out = json::object();
    for (const char* key : {"id", "directory_id", "directory_name", "library_id", "file_path",
                            "file_status", "original_filename", "file_modified_at", "created_at",
                            "import_source", "is_favorite", "rating", "url"})
      out[key] = item.value(key, json());
    json tags = json::array();
    for (const json& t : item["tags"]) tags.push_back(t["name"]);
    out["tags"] = tags;
    return out;
  }

  // Lists one query and compares every field the reference knows; gives the total.
  std::int64_t check(const Filters& f, const std::string& sort, std::int64_t page,
                     std::int64_t per_page, std::optional<std::int64_t> directory_id = {}) {
    // The filter text is appended as it stands, which is why each non-empty query begins with "&".
    std::string target = "/api/images?sort=" + sort + "&page=" + std::to_string(page) +
                         "&per_page=" + std::to_string(per_page) + f.query;
    if (directory_id) target += "&directory_id=" + std::to_string(*directory_id);
    const auto r = server_.client().get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    if (r.status != 200) return 0;
    const json answer = r.json();
    const Expected e = reference(f, sort, page, per_page, directory_id);
    EXPECT_EQ(answer["total"], e.total) << target;
    // Rounds up: 15 pictures at 7 per page give 21 / 7 = 3 pages, and an empty list gives 6 / 7 =
    // 0.
    EXPECT_EQ(answer["total_pages"], (e.total + per_page - 1) / per_page) << target;
    EXPECT_EQ(answer["page"], page);
    EXPECT_EQ(answer["per_page"], per_page);
    const json& images = answer["images"];
    EXPECT_EQ(images.size(), e.page.size()) << target;
    // Runs over the shorter of the two lists, so a wrong count is reported above without reading
    // past either end.
    for (std::size_t k = 0; k < std::min(images.size(), e.page.size()); ++k) {
      const json want = expected_item(*e.page[k].dir, *e.page[k].img, directory_id);
      const json got = seen_item(images[k]);
      if (got != want) {
        // Reports the first difference and stops, because one misplaced picture would shift every
        // item after it.
        ADD_FAILURE() << target << " item " << k << "\n got  " << got.dump() << "\n want "
                      << want.dump();
        break;
      }
      // Pins the full number of fields, so a field added to or dropped from an item is noticed
      // even when seen_item does not look at it.
      EXPECT_EQ(images[k].size(), in_main(e.page[k].dir->id) ? 30u : 31u);
    }
    return e.total;
  }

  // Every page of a query at 7 per page (the merge boundary falls inside pages), one page
  // past the end, and one page of 400.
  void check_all_pages(const Filters& f, const std::string& sort,
                       std::optional<std::int64_t> directory_id = {}) {
    // The page count comes from the reference's total, not the server's. For 15 pictures the loop
    // asks for pages 2 to 4: page 3 holds the last picture and page 4 is empty.
    const std::int64_t total = check(f, sort, 1, 7, directory_id);
    for (std::int64_t p = 2; p <= total / 7 + 2; ++p) check(f, sort, p, 7, directory_id);
    // 400 is more than the tests ever generate, so this page holds the entire list.
    check(f, sort, 1, 400, directory_id);
  }

  // Pairs each query string with what the reference should understand by it. Tests pick rows by
  // position, 1 for the cat tag and 7 for favourites, so new rows belong at the end.
  std::vector<Filters> filter_table() const {
    std::vector<Filters> t;
    auto add = [&](std::string query, auto set) {
      Filters f;
      f.query = std::move(query);
      set(f);
      t.push_back(std::move(f));
    };
    add("", [](Filters&) {});
    add("&tags=Cat", [](Filters& f) { f.tags = {"cat"}; });
    add("&tags=cat,dog", [](Filters& f) { f.tags = {"cat", "dog"}; });
    // A required tag that does not exist gives an empty list, whereas in the next row an unknown
    // excluded tag changes nothing.
    add("&tags=cat,nothing", [](Filters& f) { f.tags = {"cat", "nothing"}; });
    add("&exclude_tags=dog,nothing", [](Filters& f) { f.exclude_tags = {"dog", "nothing"}; });
    // The request says " Blue Sky" and the reference expects blue_sky: the outer space is dropped,
    // capitals are lowered and the inner space becomes an underscore.
    add("&tags=%20Blue%20Sky&exclude_tags=cat",
        [](Filters& f) {
          f.tags = {"blue_sky"};
          f.exclude_tags = {"cat"};
        });
    // Ratings are case-sensitive: XXX is ignored and does not bring in the pictures rated xxx.
    add("&rating=pg,x,XXX", [](Filters& f) { f.ratings = {"pg", "x"}; });
    add("&favorites_only=true", [](Filters& f) { f.favorites_only = true; });
    add("&exclude_favorites=true", [](Filters& f) { f.exclude_favorites = true; });
    add("&min_age=20", [](Filters& f) { f.min_age = 20; });
    add("&max_age=15&min_age=5", [](Filters& f) {
      f.max_age = 15;
      f.min_age = 5;
    });
    add("&has_faces=true", [](Filters& f) { f.has_faces = true; });
    add("&has_faces=false", [](Filters& f) { f.has_faces = false; });
    add("&timeframe=year", [](Filters& f) { f.timeframe = "year"; });
    add("&timeframe=today", [](Filters& f) { f.timeframe = "today"; });
    // An unknown timeframe, here because of its capital, must filter nothing.
    add("&timeframe=Week", [](Filters&) {});
    add("&filename=APPLE", [](Filters& f) { f.filename = "APPLE"; });
    // The underscore acts as a wildcard, so this finds both b_c.png and bxc.mp4.
    add("&filename=b_c", [](Filters& f) { f.filename = "b_c"; });
    // min_width must have no effect. No generated side comes near 5000, so if it were applied the
    // list would be empty.
    add("&min_height=150&min_width=5000", [](Filters& f) { f.min_height = 150; });
    add("&orientation=landscape", [](Filters& f) { f.orientation = "landscape"; });
    add("&orientation=portrait", [](Filters& f) { f.orientation = "portrait"; });
    add("&orientation=square", [](Filters& f) { f.orientation = "square"; });
    add("&min_duration=1&max_duration=10",
        [](Filters& f) {
          f.min_duration = 1;
          f.max_duration = 10;
        });
    add("&import_source=__unfiled__", [](Filters& f) { f.import_source = "__unfiled__"; });
    add("&import_source=", [](Filters& f) { f.import_source = ""; });
    add("&import_source=%2Fm%2FBeach", [](Filters& f) { f.import_source = "/m/Beach"; });
    add("&import_source=C%3A%5CPics&rating=r,pg13&favorites_only=true",
        [](Filters& f) {
          f.import_source = "C:\\Pics";
          f.ratings = {"r", "pg13"};
          f.favorites_only = true;
        });
    return t;
  }

  // The main queries after a change: two sorts, every page, merged and per directory.
  void check_after_write() {
    // The writes before this call must already be mirrored in dirs_ and tag_names_. The per-folder
    // lists also cover folders that should show nothing, such as folder 4 or a locked one.
    const Filters none;
    check_all_pages(none, "newest");
    check_all_pages(none, "filename_asc");
    for (const auto& [id, d] : dirs_) check(none, "oldest", 1, 400, id);
  }

  std::map<std::int64_t, std::string> tag_names_ = {{1, "cat"}, {2, "dog"}, {3, "blue_sky"}};
  // The map yields folders in ascending id, which reference() relies on for the order of its ties.
  std::map<std::int64_t, Dir> dirs_;
  // Has to be switched together with the server's family_mode_locked; setting only one makes the
  // reference and the server answer under different rules.
  bool family_locked_ = false;
  test::AppTestServer server_;
};

TEST_P(ImageListDifferential, EverySortEveryPage) {
  const Filters none;
  for (const std::string& sort : kSorts) check_all_pages(none, sort);
  family_locked_ = true;
  server_.state().family_mode_locked = true;
  for (const char* sort : {"newest", "folder_desc"}) check_all_pages(none, sort);
}

TEST_P(ImageListDifferential, EveryFilter) {
  const auto table = filter_table();
  for (std::size_t k = 0; k < table.size(); ++k) {
    check_all_pages(table[k], "newest");
    // The 27 filters walk through the 13 sorts, so each sort meets at least two of the filters
    // without running every combination.
    check_all_pages(table[k], kSorts[k % kSorts.size()]);
  }
  // A few through the single-directory path and with hidden directories.
  for (std::int64_t dir : {1L, 2L, 3L, 4L, 5L, kSharedDir, kSharedImagesDir, 99L})
    for (std::size_t k = 0; k < table.size(); k += 3)
      check(table[k], kSorts[(k + dir) % kSorts.size()], 1, 400, dir);
  family_locked_ = true;
  server_.state().family_mode_locked = true;
  for (std::size_t k = 0; k < table.size(); k += 4) check_all_pages(table[k], "oldest");
  // With the lock on, folder 3 must answer as empty even when asked for by id; folder 4 is empty
  // for want of a row, and folder 1 still lists.
  for (std::int64_t dir : {1L, 3L, 4L}) check(table[0], "newest", 1, 400, dir);
}

// A random order cannot be predicted, so this checks what must hold for any order: the total, the
// size of each page, that every item is an expected one and that none appears twice on a page.
TEST_P(ImageListDifferential, RandomOrderKeepsTotalsAndMembers) {
  for (const Filters& f : {Filters{}, filter_table()[1]}) {
    const Expected e = reference(f, "newest", 1, 400, std::nullopt);
    std::set<std::pair<std::int64_t, std::int64_t>> members;
    // A main-database item names no directory; its ids are unique there.
    for (const auto& en : e.all)
      members.insert({in_main(en.dir->id) ? kSharedDir : en.dir->id, en.img->id});
    for (std::int64_t page : {1, 2}) {
      const json answer = server_.client()
                              .get("/api/images?sort=random&per_page=9&page=" +
                                   std::to_string(page) + f.query)
                              .json();
      EXPECT_EQ(answer["total"], e.total);
      // Limits the skipped part to the list's length so that the unsigned subtraction below cannot
      // wrap. With 12 matches page 2 skips 9 and expects 3; with 5 it skips 5 and expects none.
      const std::size_t skipped = std::min<std::size_t>(e.all.size(), 9 * (page - 1));
      EXPECT_EQ(answer["images"].size(), std::min<std::size_t>(9, e.all.size() - skipped));
      // Made anew for each page, so the same picture on both pages is not counted as an error.
      std::set<std::pair<std::int64_t, std::int64_t>> seen;
      for (const json& i : answer["images"]) {
        const std::int64_t dir =
            i["directory_id"].is_null() ? kSharedDir : i["directory_id"].get<std::int64_t>();
        const std::pair<std::int64_t, std::int64_t> key{dir, i["id"].get<std::int64_t>()};
        EXPECT_TRUE(members.contains(key));
        EXPECT_TRUE(seen.insert(key).second);
      }
    }
  }
}

TEST_P(ImageListDifferential, WritesBetweenRequestsShowAtOnce) {
  // Lists everything before the first write, so that an answer remembered from these requests
  // would show up as stale later.
  check_after_write();
  check(filter_table()[7], "newest", 1, 400);  // favourites
  check(filter_table()[1], "newest", 1, 400);  // cat

  // Sends the statement to whichever database holds the folder's pictures. A picture id from dirs_
  // is enough to name the row in either case.
  auto dir_exec = [&](std::int64_t dir, const std::string& sql) {
    auto pool = pool_of(dir);
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(sql)) << sql;
  };

  // A new image that sorts first, in a directory the other pages came from.
  std::mt19937 rng(99);
  Img fresh = make_image(2, image_id(2, 50), rng);
  fresh.modified = "2030-01-01 00:00:00";
  // Replaces the drawn files by one live image file. Folder 2 shows only images, and a drawn file
  // might be missing or a video, which would keep the new picture off the list.
  fresh.files = {FileRow{"/lib/d2/fresh.png", "png"}};
  insert_image(2, fresh);
  dirs_[2].images.push_back(fresh);
  check_after_write();

  // A favourite flag, a file gone missing, an image deleted.
  dir_exec(1, "UPDATE images SET is_favorite = 1 - is_favorite WHERE id = " +
                  std::to_string(dirs_[1].images[2].id));
  dirs_[1].images[2].favorite = !dirs_[1].images[2].favorite;
  dir_exec(1, "UPDATE image_files SET file_status = 'missing' WHERE image_id = " +
                  std::to_string(dirs_[1].images[3].id));
  // Every file of the picture is marked, as in the SQL, so it has no live file left and must leave
  // the list and the total.
  for (FileRow& f : dirs_[1].images[3].files) f.status = "missing";
  dir_exec(4, "DELETE FROM images WHERE id = 5");
  // Index 4 is id 5, as folder 4 numbers its pictures from 1 in every layout. The folder has no
  // row, so this write must change no answer.
  dirs_[4].images.erase(dirs_[4].images.begin() + 4);
  check_after_write();
  check(filter_table()[7], "newest", 1, 400);

  // The main database: a tag that did not exist until now, a renamed one, the switches of a
  // directory database and of a main-database directory, a name.
  main_exec(
      "INSERT INTO tags (id, name, category) VALUES (4, 'fish', 'general');"
      "UPDATE tags SET name = 'kitten' WHERE id = 1;"
      "UPDATE watch_directories SET show_videos = 0, name = 'Renamed' WHERE id = 1;"
      "UPDATE watch_directories SET show_images = 1 WHERE id = 9;");
  // Links to tag 4 made when the pictures were generated now gain a name, so fish appears in items
  // of folders with their own database though nothing was written there. Main-database pictures
  // had that link dropped and stay without it.
  tag_names_[4] = "fish";
  tag_names_[1] = "kitten";
  dirs_[1].show_videos = false;
  dirs_[1].name = "Renamed";
  dirs_[kSharedDir].show_images = true;
  check_after_write();
  Filters fish;
  fish.tags = {"fish"};
  fish.query = "&tags=fish";
  check_all_pages(fish, "newest");
  check(filter_table()[1], "newest", 1, 400);  // cat is gone

  // A directory database that appears between two requests.
  Dir six = make_dir(6, true, "Six");
  for (int k = 1; k <= 9; ++k) six.images.push_back(make_image(6, image_id(6, k), rng));
  // The row goes in before the pictures, whose file rows name this folder in the main-database
  // layout. Otherwise the first insert_image call makes the folder's database.
  main_exec("INSERT INTO watch_directories (id, path, name) VALUES (6, '/lib/d6', 'Six');");
  for (const Img& i : six.images) insert_image(6, i);
  dirs_[6] = std::move(six);
  check_after_write();

  // That database deleted between two requests (the folder's pictures, in the main database),
  // then made again with other rows.
  if (in_main(6)) {
    // Picks the pictures by the folder of their files. In both branches the watch_directories row
    // of folder 6 stays, so the folder itself is still known and merely has nothing to list.
    main_exec(
        "DELETE FROM images WHERE id IN (SELECT image_id FROM image_files WHERE "
        "watch_directory_id = 6)");
  } else {
    ASSERT_TRUE(library().directory_dbs.delete_directory_db(6));
  }
  Dir again = std::move(dirs_[6]);
  dirs_.erase(6);
  check_after_write();
  again.images.clear();
  // Numbers 21 to 24 do not overlap the earlier 1 to 9, so any row surviving from the deleted set
  // would be seen as a surplus picture.
  for (int k = 21; k <= 24; ++k) again.images.push_back(make_image(6, image_id(6, k), rng));
  for (const Img& i : again.images) insert_image(6, i);
  dirs_[6] = std::move(again);
  check_after_write();

  // The family lock set and lifted.
  family_locked_ = true;
  server_.state().family_mode_locked = true;
  check_after_write();
  family_locked_ = false;
  server_.state().family_mode_locked = false;
  check(Filters{}, "newest", 1, 400);
}

// A row no item can be made from (a text where a number belongs) is counted but not listed,
// whichever sort and page reads it.
TEST_P(ImageListDifferential, UnreadableRowCountsButIsNotListed) {
  auto pool = pool_of(1);
  ASSERT_TRUE(pool);
  {
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    // SQLite keeps a text that is not a number as text even in a numeric column, so the insert
    // succeeds and the trouble appears only when the row is read. The row is not added to dirs_,
    // so the reference does not know it.
    ASSERT_TRUE((*conn)->exec(
        "INSERT INTO images (id, filename, file_hash, width, created_at, file_modified_at) "
        "VALUES (900, 'w', 'hw', 'wide', '2030-01-01 00:00:00', '2030-01-01 00:00:00');"
        "INSERT INTO image_files (image_id, original_path) VALUES (900, '/lib/d1/w.png');"));
    if (in_main(1)) {
      // In the main database the file must name its folder to belong to folder 1; a folder's own
      // database needs no such mark.
      ASSERT_TRUE(
          (*conn)->exec("UPDATE image_files SET watch_directory_id = 1 WHERE image_id = 900"));
    }
  }
  const Filters none;
  // At 7 per page the row sorts onto the first page of "newest": it must not take a place.
  for (const auto& [sort, per_page] : std::vector<std::pair<std::string, int>>{
           {"newest", 7}, {"newest", 400}, {"oldest", 400}, {"filesize_largest", 400},
           {"duration_shortest", 400}}) {
    const Expected e = reference(none, sort, 1, per_page, std::nullopt);
    const json answer = server_.client()
                            .get("/api/images?per_page=" + std::to_string(per_page) +
                                 "&sort=" + sort)
                            .json();
    // The unreadable row is the one extra in the total, while the page must still hold as many
    // pictures as the reference gives. For "newest" at 7 per page, the row's date of 2030 puts it
    // first, yet seven readable pictures are expected.
    EXPECT_EQ(answer["total"], e.total + 1) << sort;
    // An ASSERT, because the loop below indexes the answer by the reference's length.
    ASSERT_EQ(answer["images"].size(), e.page.size()) << sort;
    for (std::size_t k = 0; k < e.page.size(); ++k)
      EXPECT_EQ(seen_item(answer["images"][k]), expected_item(*e.page[k].dir, *e.page[k].img))
          << sort << " item " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ImageListDifferential,
                         ::testing::Values(Layout::Own, Layout::Mixed, Layout::Main),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           // These names become part of the test names, where GoogleTest allows
                           // only letters, digits and underscores, and they must differ from one
                           // another.
                           switch (info.param) {
                             case Layout::Own:
                               return "OwnDatabases";
                             case Layout::Mixed:
                               return "Mixed";
                             case Layout::Main:
                               return "MainDatabase";
                           }
                           return "";
                         });

}  // namespace
}  // namespace varnica::services::listing
