#ifndef QUARN_SCOPE_RELOAD_CALL_H
#define QUARN_SCOPE_RELOAD_CALL_H

// A new configuration text handed to a running hover_lock: set as its parameter, then its ~reload called. When the
// node refuses the text or does not answer, the parameter gets its previous text back, so that it keeps holding
// what the node runs (a node started later would otherwise die on the refused text).
//
//   ReloadAnswer answer = reloadWith("/hover_lock_config", previous, text, "/hover_lock/reload");
//   if (!answer.answered) ...   // no node there; the parameter holds previous again

#include <string>

#include <ros/param.h>
#include <ros/service.h>
#include <std_srvs/Trigger.h>

namespace quarn
{
namespace scope
{

/// What the node said to a reload.
struct ReloadAnswer
{
  bool answered = false;  ///< whether the service answered at all
  bool success = false;   ///< whether the node runs the new text
  std::string message;    ///< the node's answer: the items that changed, or why it refused
};

/// Sets param to text and calls service (std_srvs/Trigger); sets param back to previous unless the node took the
/// text. previousSet false: param did not exist before and is deleted instead.
inline ReloadAnswer reloadWith(const std::string& param, const std::string& previous, const std::string& text,
                               const std::string& service, bool previousSet = true)
{
  ros::param::set(param, text);
  std_srvs::Trigger reload;
  ReloadAnswer answer;
  answer.answered = ros::service::call(service, reload);
  answer.success = answer.answered && reload.response.success;
  answer.message = reload.response.message;
  if (!answer.success && previousSet)
    ros::param::set(param, previous);
  else if (!answer.success)
    ros::param::del(param);
  return answer;
}

}  // namespace scope
}  // namespace quarn

#endif  // QUARN_SCOPE_RELOAD_CALL_H
