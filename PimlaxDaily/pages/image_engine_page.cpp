/*
 * Turns the store's facts into the page of one image engine, and holds the engine texts and the
 * address parsing that other pages share. imageEnginePage settles title, state and buttons first,
 * then adds the parts that depend on the engine: ComfyUI for all but "i2p", the files flag for
 * "sd", and the Mac model or the list of other engines. Addresses pass through webAddress before
 * they become links, so text that does not parse yields no link. The facts may hold null pointers,
 * which are read as absent.
 */
#include "pages/image_engine_page.h"

#include <array>
#include <cctype>

#include "image/image_choice.h"
#include "l10n/localized.h"
#include "records/texts.h"

namespace pages {
namespace {

// `lower` must already be in lower case, because only `text` is folded.
bool lowerEquals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

// The cast matters: the character functions are undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool unreservedOrSubDelim(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character may stand in a URL part as written: the allowed ones and "%" with two hex digits.
// `extra` are the delimiters the part may hold besides.
bool wellFormed(std::string_view part, std::string_view extra) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      // Both digits must lie inside the part: "%4" fails and "%41" passes. The skip below, with
      // the loop's own step, lands just after the escape.
      if (i + 2 >= part.size() || !hex(part[i + 1]) || !hex(part[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!unreservedOrSubDelim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<int> portNumber(std::string_view digits) {
  // Five digits at most keep the value within 99999, so the sum cannot overflow an int; the range
  // check then refuses 65536. Leading zeros are accepted: "00080" gives 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

std::optional<std::string> textOf(const std::optional<std::string>* value) {
  return value ? *value : std::nullopt;
}

}  // namespace

std::string enginePurpose(std::string_view id) {
  if (id == "i2p") return l10n::L("Mac の GPU（Metal）で動く画像→プロンプト用の LLM。Radeon は使いません。");
  if (id == "torch")
    return l10n::L(
        "ComfyUI の普通のワークフローを、そのまま GPU で計算します。モデルはワークフローの中で選びます。");
  if (id == "qwen")
    return l10n::L(
        "zuNOR に組み込みの Qwen-Image-2.1 専用エンジンです。ワークフローの zuNOR Qwen-Image "
        "ノードから使います。");
  // The SD1.5 text is the fallback for any id not matched above.
  return l10n::L(
      "zuNOR に組み込みの SD1.5 専用の高速エンジンです。選んだ checkpoint "
      "を読み込み、ワークフローの "
      "zuNOR "
      "SD1.5 ノードから使います。");
}

std::string engineKind(std::string_view id) {
  if (id == "torch") return l10n::L("汎用（ComfyUI の標準ノード）");
  if (id == "qwen") return l10n::L("組み込み・Qwen-Image 専用");
  return l10n::L("組み込み・SD1.5 専用");
}

// Splits the text into scheme, authority and tail, checks each by its allowed characters, and
// returns the text unchanged with the port, if one is named. Any part that fails makes the whole
// address none.
std::optional<WebAddress> webAddress(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!lowerEquals(scheme, "http") && !lowerEquals(scheme, "https")) return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The npos case is handled apart because substr throws when its start lies beyond the end.
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The path, query and fragment: one "#" at most, nothing outside the allowed characters.
  const std::size_t fragment = tail.find('#');
  // wellFormed lets "#" through as the start of the fragment, so a second one has to be caught
  // here.
  if (fragment != std::string_view::npos && tail.find('#', fragment + 1) != std::string_view::npos)
    return std::nullopt;
  if (!wellFormed(tail, ":@/?#")) return std::nullopt;
  // Splitting at the last "@" leaves any earlier one in the user part, where it is not allowed:
  // "a@b@host" is refused.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!wellFormed(authority.substr(0, at), ":")) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  // Colons inside brackets belong to the host, so the port is sought only after "]": "[::1]:8188"
  // gives host "[::1]" and port "8188". Only the characters inside are checked, not the form of
  // the address.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      hasPort = true;
      port = after.substr(1);
    }
    const std::string_view inside = host.substr(1, host.size() - 2);
    if (inside.empty() || !wellFormed(inside, ":")) return std::nullopt;
  } else {
    // The first colon ends the host; a further one falls into the port and makes portNumber refuse
    // it.
    if (const std::size_t at = authority.find(':'); at != std::string_view::npos) {
      host = authority.substr(0, at);
      hasPort = true;
      port = authority.substr(at + 1);
    }
    if (host.empty() || !wellFormed(host, "")) return std::nullopt;
  }
  WebAddress address{std::string(text), std::nullopt};
  // "host:" names no port.
  if (hasPort && !port.empty()) {
    address.port = portNumber(port);
    if (!address.port) return std::nullopt;
  }
  return address;
}

std::optional<Link> comfyAddressLink(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  auto web = webAddress(*address);
  if (!web) return std::nullopt;
  // A named port is enough for the label, as ":8188"; without one the whole address is shown.
  const std::string shown = web->port ? ":" + records::decimal(*web->port) : web->url;
  return Link{l10n::L("ComfyUI を開く（%@）", shown), web->url, true};
}

std::optional<Link> torchComfyLink(const ImageStatus& status) {
  std::optional<std::string> address = status.comfyUrl;
  // The engine's own address is used only when comfyUrl is absent. A comfyUrl that does not parse
  // gives no link and does not fall back.
  if (!address && status.torch) address = status.torch->url;
  return comfyAddressLink(address);
}

std::string ImageEnginePage::state(std::string_view id, const std::optional<ImageStatus>& status,
                                   bool running) {
  if (!status) return l10n::L("状態を確認中…");
  // For "i2p" the answer comes from the Mac model's status alone, without `running` or the phase.
  // Being up outranks loading, and a missing loading flag means unknown, which must be settled
  // before the flag is dereferenced.
  if (id == "i2p") {
    const auto& metal = status->metalLlm;
    if (!metal || metal->error) return l10n::L("状態不明");
    if (metal->up) return l10n::L("起動中");
    if (!metal->loading) return l10n::L("状態不明");
    return *metal->loading ? l10n::L("読み込み中…") : l10n::L("停止中");
  }
  if (running) return l10n::L("使用中");
  const std::string& phase = status->phase;
  if (phase == "switching") return l10n::L("切替中");
  if (phase == "error") return l10n::L("異常");
  // For these phases the text also says what the Radeon is doing; any other phase gets the plain
  // unused text.
  if (phase == "sd" || phase == "qwen" || phase == "torch" || phase == "llm")
    return l10n::L("未使用（Radeon は %@）", status->title());
  return l10n::L("未使用");
}

ImageEnginePage imageEnginePage(const std::string& id, const EngineFacts& facts) {
  // Gives the reference below an object to bind to when the pointer is null; being static, it
  // outlives the call.
  static const std::optional<ImageStatus> noStatus;
  const std::optional<ImageStatus>& image = facts.image ? *facts.image : noStatus;
  const bool i2p = id == "i2p";
  const bool idle = sdFilesIdle(textOf(facts.imageAction), textOf(facts.command));

  ImageEnginePage page;
  page.id = id;
  page.title = facts.engineTitle(id);
  page.purpose = enginePurpose(id);
  page.running = facts.engineRunning(id);
  page.stateText = ImageEnginePage::state(id, image, page.running);
  page.ejectLabel = i2p ? "Eject" : l10n::L("停止");
  // The image status's busy flag holds back only the image engines; "i2p" needs just to be running
  // with nothing under way.
  page.ejectEnabled = page.running && idle && (i2p || !(image && image->busy == true));
  page.loadLabel = i2p ? "Load" : l10n::L("Radeon で使う");
  page.loadEnabled = facts.canLoadEngine(id);

  // The action under way comes first, then the last message, then the status's own detail, which
  // is left out for "i2p".
  std::optional<std::string> detail = textOf(facts.imageAction);
  if (!detail) detail = textOf(facts.imageMessage);
  if (!detail && !i2p && image) detail = image->detail();
  if (detail) {
    // A failed job colours the line as a warning whichever of the three sources supplied the text.
    const bool failedJob = image && image->job && image->job->ok == false;
    page.detail = TextLine{
        *detail, beginsWithWarning(*detail) || failedJob ? ColourRole::warning : ColourRole::secondary};
  }
  if (image) page.refusal = facts.engineRefusal(id);
  if (!image) page.waiting = textOf(facts.imageMessage).value_or(l10n::L("画像生成の状態を確認中…"));

  if (!i2p) {
    page.comfySection = true;
    if (facts.comfy && *facts.comfy) {
      const ComfyStatus& comfy = **facts.comfy;
      // Starting is offered only while the server is down and a launcher is known. Otherwise a
      // parsable address gives the link, even with the server down, and its last value carries
      // whether the server runs.
      if (!comfy.serverRunning && comfy.launcher) {
        // An unset canStart counts as not startable, which avoids calling an empty function.
        const bool startable = facts.canStart && facts.canStart(*comfy.launcher);
        page.launcher = ImageEnginePage::Launcher{l10n::L("ComfyUI を起動"), *comfy.launcher, startable};
      } else if (auto web = webAddress(comfy.serverURL)) {
        page.comfyLink = Link{l10n::L("ComfyUI を開く（%@）", ":" + records::decimal(comfy.port)), web->url,
                              comfy.serverRunning};
      }
    }
    if (id == "torch" && page.running && image) page.torchLink = torchComfyLink(*image);
    page.comfyNote =
        l10n::L("ワークフローが別のエンジンを必要とするときは、ComfyUI 側に切り替えボタンが出ます。");
  }

  page.sdFiles = id == "sd" && image.has_value();
  if (i2p && image && image->metalLlm) {
    const auto& metal = *image->metalLlm;
    // A missing file name shows as a dash, and autostart reads as on only when it is reported
    // true.
    page.macModel = ImageEnginePage::MacModel{metal.modelFile.value_or("\u2014"),
                                              metal.autostart == true ? l10n::L("オン") : l10n::L("オフ"),
                                              l10n::L("自動起動は 設定 › ComfyUI で変更できます。")};
  } else {
    // "i2p" comes here too when no Mac model status exists, and then all the choices are listed,
    // since none has its id.
    for (ImageChoice::Case choice : ImageChoice::allCases()) {
      const std::string other(ImageChoice(choice).id());
      if (other == id) continue;
      page.others.push_back({other, facts.engineTitle(other), facts.engineRunning(other)});
    }
  }
  return page;
}

}  // namespace pages
