#include "platform/notifier.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace varnica::platform {
namespace fs = std::filesystem;

namespace detail {
struct NotifierCore {
  std::uint64_t id = 0;
  ChangeHandler handler;
  std::mutex delivery_mu;  // held while the handler runs
  std::atomic<bool> alive{true};
};
}  // namespace detail

namespace {

using detail::NotifierCore;

// Not IN_MODIFY: a copy would report every block written; IN_CLOSE_WRITE says it is done.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// How long the first half of a rename waits for its second half once the queue is drained;
// the kernel queues the two together, so this only bridges a read that split them.
constexpr int kRenamePairWaitMs = 20;

constexpr const char* kOverflowMessage =
    "change notification queue overflowed, some changes were missed "
    "(fs.inotify.max_queued_events)";

std::string call_error_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

bool is_under(const fs::path& p, const fs::path& prefix) {
  const std::string& s = p.native();
  const std::string& pre = prefix.native();
  return s == pre || (s.size() > pre.size() && s.compare(0, pre.size(), pre) == 0 &&
                      (pre.ends_with('/') || s[pre.size()] == '/'));
}

struct RawEvent {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  std::string name;
};

using Delivery = std::pair<std::shared_ptr<NotifierCore>, Result<ChangeEvent>>;
using Deliveries = std::vector<Delivery>;

// A subtree to add after the translation of an event, outside the hub's lock.
struct TreeAdd {
  std::uint64_t notifier;
  fs::path root;
};

class Hub {
 public:
  static Result<Hub*> instance() {
    static std::mutex mu;
    static Hub* hub = nullptr;  // never destroyed: its thread serves until the process ends
    std::lock_guard lock(mu);
    if (hub) return hub;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Error::io(call_error_text("inotify_init1", errno));
    hub = new Hub(fd);
    return hub;
  }

  std::shared_ptr<NotifierCore> add_notifier(ChangeHandler handler) {
    auto core = std::make_shared<NotifierCore>();
    core->handler = std::move(handler);
    std::lock_guard lock(mu_);
    core->id = ++last_id_;
    notifiers_[core->id] = core;
    return core;
  }

  void remove_notifier(const std::shared_ptr<NotifierCore>& core) {
    {
      std::lock_guard lock(mu_);
      notifiers_.erase(core->id);
      auto it = wds_of_.find(core->id);
      if (it != wds_of_.end()) {
        for (int wd : it->second) drop_ref_locked(wd, core->id);
        wds_of_.erase(it);
      }
    }
    if (std::this_thread::get_id() == reader_id_) {
      core->alive = false;  // deliveries are sequential on this thread: none is in flight
    } else {
      std::lock_guard wait(core->delivery_mu);
      core->alive = false;
    }
  }

  Result<std::vector<SkippedLinkedFolder>> watch(std::uint64_t notifier, const fs::path& path,
                                                 bool recursive) {
    {
      std::lock_guard lock(mu_);
      int wd = inotify_add_watch(fd_, path.c_str(), kWatchMask);
      if (wd < 0) return Error::io(call_error_text("inotify_add_watch", errno));
      add_ref_locked(wd, notifier, path, recursive);
    }
    std::vector<SkippedLinkedFolder> skipped;
    if (!recursive) return skipped;
    VARNICA_TRY_VOID(add_tree(notifier, path, nullptr, /*include_root=*/false, &skipped));
    return skipped;
  }

 private:
  struct Ref {
    fs::path path;
    bool recursive;
  };
  struct Watch {
    std::map<std::uint64_t, Ref> refs;  // at most one path per notifier and inode
  };

  explicit Hub(int fd) : fd_(fd) {
    std::thread reader([this] { run(); });
    reader_id_ = reader.get_id();
    reader.detach();
  }

  // Adds the notifier's reference to a watch. Returns false when the notifier already held
  // this inode (a link back into the tree, or a loop): the caller does not descend again.
  bool add_ref_locked(int wd, std::uint64_t notifier, const fs::path& path, bool recursive) {
    auto& refs = watches_[wd].refs;
    if (refs.contains(notifier)) return false;
    refs.emplace(notifier, Ref{path, recursive});
    wds_of_[notifier].insert(wd);
    return true;
  }

  void drop_ref_locked(int wd, std::uint64_t notifier) {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    it->second.refs.erase(notifier);
    if (it->second.refs.empty()) {
      inotify_rm_watch(fd_, wd);
      watches_.erase(it);
    }
  }

  // A folder still to watch, and whether a link led to it (itself or a folder above).
  struct PendingFolder {
    fs::path path;
    bool via_link = false;
  };

  // Watches every folder below `root` (and `root` itself when include_root) for the
  // notifier, following links. With `made_up`, every entry found is reported as created:
  // it may have appeared before its folder was watched.
  // Folders reached through a link that cannot be watched are added to `skipped`, if given.
  Result<void> add_tree(std::uint64_t notifier, const fs::path& root, Deliveries* made_up,
                        bool include_root, std::vector<SkippedLinkedFolder>* skipped = nullptr) {
    std::shared_ptr<NotifierCore> core;
    std::vector<PendingFolder> todo;
    if (include_root) {
      todo.push_back({root, false});
    } else {
      list_into(root, false, todo, made_up, core, notifier);
    }
    while (!todo.empty()) {
      auto [dir, via_link] = std::move(todo.back());
      todo.pop_back();
      {
        std::lock_guard lock(mu_);
        if (!notifiers_.contains(notifier)) return ok();  // destroyed meanwhile
        int wd = inotify_add_watch(fd_, dir.c_str(), kWatchMask);
        if (wd < 0) {
          int err = errno;
          if (err == ENOSPC || err == ENOMEM) {
            return Error::io(call_error_text("inotify_add_watch", err) +
                             " (fs.inotify.max_user_watches)");
          }
          if (via_link && skipped) {
            skipped->push_back({dir, call_error_text("inotify_add_watch", err)});
          }
          continue;  // unreadable or vanished: passed over
        }
        if (!add_ref_locked(wd, notifier, dir, true)) continue;
      }
      list_into(dir, via_link, todo, made_up, core, notifier);
    }
    return ok();
  }

  // Pushes the subfolders of `dir` (links followed) and, with `made_up`, reports each entry.
  void list_into(const fs::path& dir, bool dir_via_link, std::vector<PendingFolder>& todo,
                 Deliveries* made_up, std::shared_ptr<NotifierCore>& core,
                 std::uint64_t notifier) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      std::error_code dir_ec, link_ec;
      if (fs::is_directory(p, dir_ec)) {
        todo.push_back({p, dir_via_link || it->is_symlink(link_ec)});
      }
      if (made_up) {
        if (!core) core = core_of(notifier);
        if (core) made_up->emplace_back(core, ChangeEvent{ChangeKind::Created, {p}});
      }
    }
  }

  std::shared_ptr<NotifierCore> core_of(std::uint64_t notifier) {
    std::lock_guard lock(mu_);
    auto it = notifiers_.find(notifier);
    return it == notifiers_.end() ? nullptr : it->second.lock();
  }

  Ref* ref_locked(int wd, std::uint64_t notifier) {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return nullptr;
    auto ref = it->second.refs.find(notifier);
    return ref == it->second.refs.end() ? nullptr : &ref->second;
  }

  // Renames the notifier's references below `from` to lie below `to`.
  void rename_refs_locked(std::uint64_t notifier, const fs::path& from, const fs::path& to) {
    auto it = wds_of_.find(notifier);
    if (it == wds_of_.end()) return;
    for (int wd : it->second) {
      Ref* ref = ref_locked(wd, notifier);
      if (!ref || !is_under(ref->path, from)) continue;
      ref->path = to.native() + ref->path.native().substr(from.native().size());
    }
  }

  // Drops the notifier's references at or below `prefix` (a folder moved out of its tree).
  void drop_refs_under_locked(std::uint64_t notifier, const fs::path& prefix) {
    auto it = wds_of_.find(notifier);
    if (it == wds_of_.end()) return;
    for (auto wd_it = it->second.begin(); wd_it != it->second.end();) {
      int wd = *wd_it;
      Ref* ref = ref_locked(wd, notifier);
      if (!ref || is_under(ref->path, prefix)) {
        drop_ref_locked(wd, notifier);
        wd_it = it->second.erase(wd_it);
      } else {
        ++wd_it;
      }
    }
  }

  // The notifiers watching `wd`, each with the full path of `name` under its reference.
  std::vector<std::tuple<std::uint64_t, fs::path, bool>> targets_locked(int wd,
                                                                        const std::string& name) {
    std::vector<std::tuple<std::uint64_t, fs::path, bool>> out;
    auto it = watches_.find(wd);
    if (it == watches_.end()) return out;
    for (const auto& [id, ref] : it->second.refs) {
      out.emplace_back(id, name.empty() ? ref.path : ref.path / name, ref.recursive);
    }
    return out;
  }

  void deliver_locked(Deliveries& out, std::uint64_t notifier, Result<ChangeEvent> event) {
    auto it = notifiers_.find(notifier);
    if (it == notifiers_.end()) return;
    if (auto core = it->second.lock()) out.emplace_back(std::move(core), std::move(event));
  }

  // Turns one event (or a paired rename: `from` with its `to`) into deliveries and subtree
  // additions.
  void translate(const RawEvent& ev, const RawEvent* to, Deliveries& out,
                 std::vector<TreeAdd>& adds) {
    std::lock_guard lock(mu_);
    if (ev.wd == -1) {
      if (ev.mask & IN_Q_OVERFLOW) {
        for (const auto& [id, weak] : notifiers_) {
          if (auto core = weak.lock()) out.emplace_back(core, Error::io(kOverflowMessage));
        }
      }
      return;
    }
    if (ev.mask & IN_IGNORED) {
      auto it = watches_.find(ev.wd);
      if (it == watches_.end()) return;
      for (const auto& [id, ref] : it->second.refs) wds_of_[id].erase(ev.wd);
      watches_.erase(it);
      return;
    }
    const bool is_dir = ev.mask & IN_ISDIR;
    if (ev.mask & IN_MOVED_FROM) {
      auto sources = targets_locked(ev.wd, ev.name);
      auto dests = to ? targets_locked(to->wd, to->name)
                      : std::vector<std::tuple<std::uint64_t, fs::path, bool>>{};
      for (const auto& [id, from_path, rec] : sources) {
        auto match = std::find_if(dests.begin(), dests.end(),
                                  [&](const auto& d) { return std::get<0>(d) == id; });
        if (match != dests.end()) {
          const fs::path& to_path = std::get<1>(*match);
          if (is_dir) rename_refs_locked(id, from_path, to_path);
          deliver_locked(out, id, ChangeEvent{ChangeKind::Renamed, {from_path, to_path}});
        } else {
          if (is_dir) drop_refs_under_locked(id, from_path);
          deliver_locked(out, id, ChangeEvent{ChangeKind::MovedFrom, {from_path}});
        }
      }
      for (const auto& [id, to_path, rec] : dests) {
        bool paired = std::any_of(sources.begin(), sources.end(),
                                  [&](const auto& s) { return std::get<0>(s) == id; });
        if (paired) continue;
        deliver_locked(out, id, ChangeEvent{ChangeKind::MovedTo, {to_path}});
        if (is_dir && rec) adds.push_back({id, to_path});
      }
      return;
    }
    for (const auto& [id, path, rec] : targets_locked(ev.wd, ev.name)) {
      if (ev.mask & IN_CREATE) {
        deliver_locked(out, id, ChangeEvent{ChangeKind::Created, {path}});
        if (is_dir && rec) adds.push_back({id, path});
      } else if (ev.mask & IN_MOVED_TO) {
        deliver_locked(out, id, ChangeEvent{ChangeKind::MovedTo, {path}});
        if (is_dir && rec) adds.push_back({id, path});
      } else if (ev.mask & IN_DELETE) {
        deliver_locked(out, id, ChangeEvent{ChangeKind::Removed, {path}});
      } else if (ev.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
        deliver_locked(out, id, ChangeEvent{ChangeKind::Modified, {path}});
      }
      // IN_DELETE_SELF / IN_MOVE_SELF: the parent's event already told; IN_IGNORED follows.
    }
  }

  void handle(const RawEvent& ev, const RawEvent* to, Deliveries& out) {
    std::vector<TreeAdd> adds;
    translate(ev, to, out, adds);
    for (const TreeAdd& add : adds) {
      auto added = add_tree(add.notifier, add.root, &out, /*include_root=*/true);
      if (!added) {
        if (auto core = core_of(add.notifier)) {
          out.emplace_back(core, Error::io("Failed to watch new folder " + add.root.string() +
                                           ": " + added.error().message));
        }
      }
    }
  }

  static void deliver(Deliveries& deliveries) {
    for (auto& [core, event] : deliveries) {
      std::lock_guard lock(core->delivery_mu);
      if (core->alive) core->handler(event);
    }
    deliveries.clear();
  }

  void run() {
    alignas(inotify_event) static char buf[64 * 1024];
    RawEvent pending{};  // a rename's first half, waiting for its second
    bool has_pending = false;
    Deliveries out;
    while (true) {
      pollfd pfd{fd_, POLLIN, 0};
      int ready = poll(&pfd, 1, has_pending ? kRenamePairWaitMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready == 0) {  // the second half never came: the other end is not watched
        handle(pending, nullptr, out);
        has_pending = false;
        deliver(out);
        continue;
      }
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        RawEvent ev{e->wd, e->mask, e->cookie,
                    e->len ? std::string(e->name, strnlen(e->name, e->len)) : std::string()};
        if (has_pending) {
          has_pending = false;
          if ((ev.mask & IN_MOVED_TO) && ev.cookie == pending.cookie) {
            handle(pending, &ev, out);
            continue;
          }
          handle(pending, nullptr, out);
        }
        if (ev.mask & IN_MOVED_FROM) {
          pending = std::move(ev);
          has_pending = true;
        } else {
          handle(ev, nullptr, out);
        }
      }
      deliver(out);
    }
  }

  const int fd_;
  std::thread::id reader_id_;
  std::mutex mu_;
  std::uint64_t last_id_ = 0;
  std::unordered_map<int, Watch> watches_;
  std::unordered_map<std::uint64_t, std::weak_ptr<NotifierCore>> notifiers_;
  std::unordered_map<std::uint64_t, std::set<int>> wds_of_;
};

}  // namespace

Result<std::unique_ptr<ChangeNotifier>> ChangeNotifier::create(ChangeHandler handler) {
  Hub* hub = VARNICA_TRY(Hub::instance());
  return std::unique_ptr<ChangeNotifier>(new ChangeNotifier(hub->add_notifier(std::move(handler))));
}

ChangeNotifier::~ChangeNotifier() {
  if (auto hub = Hub::instance()) (*hub)->remove_notifier(core_);
}

Result<std::vector<SkippedLinkedFolder>> ChangeNotifier::watch(const std::filesystem::path& path,
                                                               bool recursive) {
  Hub* hub = VARNICA_TRY(Hub::instance());
  return hub->watch(core_->id, path, recursive);
}

}  // namespace varnica::platform
