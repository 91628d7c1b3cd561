/*
 * Gets one answer back to the page for a command call. A handler that takes the call may move its
 * responder out and answer later, because whichever Responder holds the reply last still rejects
 * on destruction.
 */
#include "shells/desktop/dispatch/framework.hpp"

#include "shells/desktop/text_format.hpp"

#include "shells/desktop/shell_log.hpp"

namespace velmora::shell {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (reply_) reject_text(sys_error("risposta al comando persa"));
    reply_ = std::move(other.reply_);
  }
  return *this;
}

Responder::~Responder() {
  if (reply_) reject_text(sys_error("risposta al comando persa"));
}

void Responder::reject_text(std::string_view text) {
  send(Answer{false, nlohmann::json(std::string(text))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void Responder::send(Answer answer) {
  if (!reply_) return;
  // Emptied before the call, so a second answer made from inside the reply is ignored; a
  // moved-from function need not be empty by itself.
  Reply reply = std::move(reply_);
  reply_ = nullptr;
  reply(std::move(answer));
}

std::string command_not_found_json(std::string_view name) {
  return nlohmann::json(str_format("Command {} not found", name))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void deliver_invoke(const InvokeHandler& handler, InvokeCall call) {
  if (handler && handler(call)) return;
  call.responder.reject(command_not_found_json(call.name));
}

}  // namespace velmora::shell
