/*
 * Decides whether to invite the user to rate this version, sends the rating and records the
 * refusal. The settings link the three commands: a sent rating stores the version and a refusal
 * stores the opt-out, and either one silences later invitations. Ids and the choice of route are
 * shared with the error reports.
 */
#include "shells/desktop/commands/reports/feedback.hpp"

#include "shells/desktop/state/settings.hpp"

namespace velmora::commands {

// For example 0x80000000 becomes 2^23 after the shift and yields 0.5. The largest draw stays just
// below 1.
double survey_draw(std::uint32_t value) { return static_cast<double>(value >> 8) * 0x1p-24; }

CmdResult feedback_should_prompt(const ReportContext& ctx) {
  const shell::Config config = shell::load_config(ctx.settings_path, ctx.env);
  // No draw is made for a user who opted out or already rated this version.
  if (config.feedback_optout || config.feedback_last_version == kAppVersion) return Json(nullptr);
  const double rate = config.feedback_survey_rate.value_or(kDefaultSurveyRate);
  const double draw = survey_draw(static_cast<std::uint32_t>(ctx.random64() >> 32));
  // Because the draw is below 1 and the comparison is strict, a rate of 0 invites nobody and a
  // rate of 1 invites everybody not excluded above.
  if (rate > draw) return Json(std::string(kAppVersion));
  return Json(nullptr);
}

CmdResult feedback_send(const ReportContext& ctx, std::uint8_t rating) {
  // Checked first, so a bad rating neither creates an installation id nor contacts the service.
  if (rating < 1 || rating > 5) return std::unexpected(std::string(kBadRatingText));
  cloud::FeedbackReport report;
  report.install_id = ensure_install_id(ctx);
  report.schema = 1;
  report.app_version = kAppVersion;
  report.rating = rating;
  report.ts = ctx.now_secs();
  report.incident_id = current_incident_id();
  const std::optional<cloud::CpSession> session = ctx.service_session();
  StorageResult<void> sent;
  if (session) {
    sent = session->send_feedback(report);
  } else {
    const shell::Config config = shell::load_config(ctx.settings_path, ctx.env);
    sent = cloud::cp_send_feedback(shell::control_plane_url(config, ctx.env), report, ctx.cp_options);
  }
  if (!sent) return std::unexpected(sent.error().display());
  // The rating reached the service; a settings file that cannot be written
  // only means the invitation may come back.
  (void)shell::update_config(
      ctx.settings_path, [](shell::Config& c) { c.feedback_last_version = kAppVersion; }, ctx.env);
  return Json(nullptr);
}

CmdResult feedback_dismiss(const ReportContext& ctx, const std::string& kind) {
  // Other kinds succeed without storing anything, so the invitation can return.
  if (kind != "never") return Json(nullptr);
  auto saved = shell::update_config(ctx.settings_path, [](shell::Config& c) { c.feedback_optout = true; }, ctx.env);
  if (!saved) return std::unexpected(saved.error());
  return Json(nullptr);
}

}  // namespace velmora::commands
