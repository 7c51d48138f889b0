// The pieces every administration page shares, and the welcome page.
#include "vocarta/pages.h"

#include <cstring>

#include "kalclass/httpform.h"
#include "vocarta/main.h"
#include "vocarta/parameters.h"

namespace vocarta_pages {

MemoryResource::MemoryResource(const PURL& url, const PString& type, const void* data, size_t size)
    : PHTTPResource(url, type) {
  const auto* first = static_cast<const BYTE*>(data);
  bytes.assign(first, first + size);
}

bool MemoryResource::LoadHeaders(PHTTPRequest& request) {
  request.contentSize = static_cast<PINDEX>(bytes.size());
  return true;
}

bool MemoryResource::LoadData(PHTTPRequest&, PBYTEArray& data) {
  data = bytes;
  return false;
}

PString Escape(const PString& text) {
  return PHTML::Escape(text);
}

}  // namespace vocarta_pages

void Vocarta::DescribeParameters(PHTTPForm& form) {
  PHTTPCompositeField& fields = form.GetFields();
  for (PINDEX i = 0; i < fields.GetCount(); ++i) {
    PHTTPField& field = fields[i];
    const Parameters::Parameter* row = Parameters::Find(field.GetFullName());
    if (row == nullptr)
      continue;
    PString help = row->help != nullptr ? PString(row->help) : PString();
    if (!help.IsEmpty())
      help = help.Left(1).ToUpper() + help.Mid(1);
    if (row->defaultValue != nullptr && row->kind != Parameters::Kind::Password &&
        PCaselessString(help).Find("default") == P_MAX_INDEX)
      help += PString(help.IsEmpty() ? "" : ". ") + "Default: " + (*row->defaultValue != '\0' ? row->defaultValue : "none");
    field.SetHelp(help);
  }
}

bool Vocarta::PageMacro(const PCaselessString& name, PString& out) {
  if (name == "PasswordNotice") {
    out = defaultPassword ? PString("<P class=\"notice\" role=\"alert\"><STRONG>The administrator password is still "
                                    "the installation's default.</STRONG> Anyone who knows it can change this "
                                    "service: <A href=\"/Parameters#field-Admin-Password\">set a password of your "
                                    "own</A>.</P>\r\n")
                          : PString();
    return true;
  }
  return false;
}

PString Vocarta::GetPageGraphic() {
  return PSecureHTTPServiceProcess::GetPageGraphic() + "<!--#macro PasswordNotice-->";
}

PString Vocarta::BuildWelcomePage() {
  PHTML html;
  html.SetLanguage("en");
  html << PHTML::Title("Welcome to " + GetName()) << PServiceHTML::HeadElements() << PHTML::Body()
       << GetPageGraphic() << "<NAV aria-label=\"Pages\"><UL>\r\n"
       << "<LI>" << PHTML::Anchor("Parameters") << "System Parameters" << PHTML::Anchor() << "</LI>\r\n"
       << "<LI>" << PHTML::Anchor("monitor.txt") << "Monitor" << PHTML::Anchor() << "</LI>\r\n";
  PFilePath logFile;
  if (PSystemLog::IsLoggingToFile(&logFile) && !logFile.IsEmpty() && logFile != "-")
    html << "<LI>" << PHTML::Anchor("logfile.txt") << "Full Log File" << PHTML::Anchor() << "</LI>\r\n"
         << "<LI>" << PHTML::Anchor("tail_logfile") << "Tail Log File" << PHTML::Anchor() << "</LI>\r\n";
  html << "</UL></NAV>" << PHTML::HorizontalRule() << GetCopyrightText() << PHTML::Body();
  html.flush();
  return html;
}

void Vocarta::RegisterAdminPages(const PHTTPAuthority& authority) {
  SetStyleSheet("/vocarta.css");
  httpSpace.AddResource(new vocarta_pages::MemoryResource(PURL("vocarta.css"), "text/css", vocarta_pages::StyleSheet,
                                                          std::strlen(vocarta_pages::StyleSheet)),
                        PHTTPSpace::Overwrite);
  SetIcon("/vocarta-icon.svg", "image/svg+xml");
  httpSpace.AddResource(new vocarta_pages::MemoryResource(PURL("vocarta-icon.svg"), "image/svg+xml", vocarta_pages::Icon,
                                                          std::strlen(vocarta_pages::Icon)),
                        PHTTPSpace::Overwrite);
  // A logo file in the program directory is the operator's and stays.
  if (!PFile::Exists(PFilePath(GetFile().GetDirectory(), GetProductInfo().gifFilename)))
    httpSpace.AddResource(new vocarta_pages::MemoryResource(PURL(GetProductInfo().gifFilename), "image/gif",
                                                            vocarta_pages::LogoGIF, vocarta_pages::LogoGIFSize),
                          PHTTPSpace::Overwrite);
  (void)authority;
}
