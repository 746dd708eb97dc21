/*
 * Passes body pieces between two threads through one mutex-guarded slot, with the end status
 * beside it; read sleeps on ready_ until deliver or finish fills either.
 */
#include "http/pulled_body.hpp"

namespace varnica::http {

BodyReader::Piece PulledBody::read() {
  std::unique_lock lock(mu_);
  if (!piece_ && !end_) {
    wanted_ = true;
    lock.unlock();
    // Called with the mutex free, since wake_ may lead to take_request or deliver, which lock it.
    const bool woken = wake_();
    lock.lock();
    if (!woken && !piece_ && !end_) end_ = Status::Failed;
    ready_.wait(lock, [&] { return piece_ || end_; });
  }
  // The piece goes before the end: a last delivery can set both.
  if (piece_) {
    Piece piece{Status::Data, std::move(*piece_)};
    piece_.reset();
    return piece;
  }
  return {*end_, {}};
}

bool PulledBody::take_request() {
  std::lock_guard lock(mu_);
  const bool wanted = wanted_;
  wanted_ = false;
  return wanted;
}

void PulledBody::deliver(std::string bytes, bool last) {
  {
    std::lock_guard lock(mu_);
    if (end_) return;
    if (!bytes.empty()) piece_ = std::move(bytes);
    if (last) end_ = Status::End;
  }
  ready_.notify_all();
}

void PulledBody::finish(Status status) {
  {
    std::lock_guard lock(mu_);
    if (end_) return;
    end_ = status;
    wanted_ = false;
  }
  ready_.notify_all();
}

bool PulledBody::complete() {
  std::lock_guard lock(mu_);
  return end_ == Status::End;
}

}  // namespace varnica::http
