#pragma once

// The rating of the running version: whether to invite the user (a sampled
// draw), sending the rating, and the opt-out.

#include <optional>
#include <string>

#include "shells/desktop/commands/reports/diagnostics.hpp"

namespace velmora::commands {

inline constexpr std::string_view kBadRatingText = "Voto non valido (atteso 1-5).";
inline constexpr float kDefaultSurveyRate = 0.15F;

// A number in [0, 1): the upper 24 bits of a 32-bit draw times 2^-24.
double survey_draw(std::uint32_t value);

CmdResult feedback_should_prompt(const ReportContext& ctx);
CmdResult feedback_send(const ReportContext& ctx, std::uint8_t rating);
CmdResult feedback_dismiss(const ReportContext& ctx, const std::string& kind);

}  // namespace velmora::commands
