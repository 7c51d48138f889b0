// PHTML: the text builder for every generated page. It is a string and an
// output stream at once; element objects written into it emit their tags and
// keep track of which elements are open. Text and free attribute text are
// written as given; the values of quoted attributes (NAME, VALUE, HREF, SRC,
// ALT, ACTION, ...) are HTML-escaped, so a value holding a quotation mark,
// "<" or "&" shows and posts back unchanged.
#pragma once

#include <kalcore/kalcore.h>

#include <bitset>
#include <ostream>
#include <streambuf>

class PHTML : public PString, public std::ostream {
  PCLASSINFO(PHTML, PString)

public:
  enum ElementFlag {
    InHTML,
    InHead,
    InBody,
    InTitle,
    InHeading,
    InAnchor,
    InTable,
    InForm,
    InTextArea,
    NumElementFlags,
    NoElement = NumElementFlags
  };

  // Text argument of an element: a C string or a PString (pointed at, not
  // copied: it must outlive the write). Null means "not given".
  class TextArg {
  public:
    TextArg() = default;
    TextArg(std::nullptr_t) {}
    TextArg(const char* s) : text(s) {}
    TextArg(const PString& s) : text(s.c_str()) {}
    bool IsNull() const { return text == nullptr; }
    bool IsEmpty() const { return text == nullptr || *text == '\0'; }
    const char* Get() const { return text; }

  private:
    const char* text = nullptr;
  };

  // NoElement (an empty document), InBody (a fragment inside a body) or
  // InForm (a fragment inside a form).
  explicit PHTML(ElementFlag initialState = NoElement);
  // A page with a title: the head, an opening body and a level-1 heading.
  explicit PHTML(const char* title);
  explicit PHTML(const PString& title);
  PHTML(const PHTML& other);
  ~PHTML() override;

  // A new text clears every open element (the table level stays).
  PHTML& operator=(const PHTML& other);
  PHTML& operator=(const PString& str);
  PHTML& operator=(const char* str);
  PHTML& operator=(const std::string& str);

  bool IsOpen(ElementFlag flag) const;
  void Toggle(ElementFlag flag);
  void Set(ElementFlag flag, bool on);
  ElementFlag GetInitialState() const { return initialState; }
  int GetTableNestLevel() const { return tableNestLevel; }
  // The language of the document ("en"), written on the HTML element that
  // the builder opens; none by default.
  void SetLanguage(const PString& language);

  // Text made safe inside a quoted attribute value or between tags: & < > "
  // and # (which could start a service macro) become entities; anything
  // else is kept.
  static PString Escape(const PString& text);
  // Writes `literal` (which ends in a quotation mark) and the escaped value
  // and closing quotation mark.
  void WriteQuoted(const char* literal, const char* value);

  // -------------------------------------------------------------------------
  class Element : public PObject {
    PCLASSINFO(Element, PObject)

  public:
    enum NewlinePolicy { NoNewline, NewlineBeforeOpen, NewlineAfterClose, NewlineAround };

    virtual void Output(PHTML& html) const;

  protected:
    Element(const char* tagName, TextArg attr, ElementFlag ownFlag, ElementFlag requiredFlag,
            NewlinePolicy newlinePolicy);
    virtual void AddAttributes(PHTML& html) const;

    const char* tagName;
    const char* freeAttributes;
    ElementFlag ownFlag;
    ElementFlag requiredFlag;
    NewlinePolicy newlinePolicy;
  };

  class HTML : public Element {
    PCLASSINFO(HTML, Element)
  public:
    HTML(TextArg attr = nullptr);
  };

  class Head : public Element {
    PCLASSINFO(Head, Element)
  public:
    Head();
    void Output(PHTML& html) const override;
  };

  class Body : public Element {
    PCLASSINFO(Body, Element)
  public:
    explicit Body(TextArg attr = nullptr);
    void Output(PHTML& html) const override;
  };

  class Title : public Element {
    PCLASSINFO(Title, Element)
  public:
    Title();
    explicit Title(TextArg titleText);
    void Output(PHTML& html) const override;

  private:
    const char* titleString;
  };

  class Heading : public Element {
    PCLASSINFO(Heading, Element)
  public:
    explicit Heading(int level, int seqNum = 0, int skipSeq = 0, TextArg attr = nullptr);

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    int level;
    const char* srcString = nullptr;
    int seqNum;
    int skipSeq;
  };

  class LineBreak : public Element {
    PCLASSINFO(LineBreak, Element)
  public:
    explicit LineBreak(TextArg attr = nullptr);
  };

  class Paragraph : public Element {
    PCLASSINFO(Paragraph, Element)
  public:
    explicit Paragraph(TextArg attr = nullptr);
  };

  class Anchor : public Element {
    PCLASSINFO(Anchor, Element)
  public:
    explicit Anchor(TextArg href = nullptr, TextArg attr = nullptr);

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    const char* hrefString;
  };

  class Image : public Element {
    PCLASSINFO(Image, Element)
  public:
    explicit Image(TextArg src, TextArg alt = nullptr, int width = 0, int height = 0, TextArg attr = nullptr);

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    const char* srcString;
    const char* altString;
    int width;
    int height;
  };

  class HorizontalRule : public Element {
    PCLASSINFO(HorizontalRule, Element)
  public:
    explicit HorizontalRule(TextArg image = nullptr, TextArg attr = nullptr);

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    const char* srcString;
  };

  class TableStart : public Element {
    PCLASSINFO(TableStart, Element)
  public:
    explicit TableStart(TextArg attr = nullptr);
    void Output(PHTML& html) const override;

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    bool borderFlag = false;
  };

  class TableEnd : public Element {
    PCLASSINFO(TableEnd, Element)
  public:
    TableEnd();
    void Output(PHTML& html) const override;
  };

  class TableRow : public Element {
    PCLASSINFO(TableRow, Element)
  public:
    explicit TableRow(TextArg attr = nullptr);
  };

  class TableHeading : public Element {
    PCLASSINFO(TableHeading, Element)
  public:
    explicit TableHeading(TextArg attr = nullptr);
  };

  class TableCell : public Element {
    PCLASSINFO(TableCell, Element)
  public:
    explicit TableCell(TextArg attr = nullptr);
  };

  class Form : public Element {
    PCLASSINFO(Form, Element)
  public:
    explicit Form(TextArg method = nullptr, TextArg action = nullptr, TextArg encoding = nullptr,
                  TextArg script = nullptr);

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    const char* methodString;
    const char* actionString;
    const char* mimeTypeString;
    const char* scriptString;
  };

  // An element that names a form control. A disabled argument counts only
  // when it is exactly 1.
  class FieldElement : public Element {
    PCLASSINFO(FieldElement, Element)
  protected:
    FieldElement(const char* tagName, TextArg fieldName, TextArg attr, ElementFlag ownFlag,
                 NewlinePolicy newlinePolicy, int disabled);
    void AddAttributes(PHTML& html) const override;

    bool disabledFlag;
    const char* fieldName;
  };

  class TextArea : public FieldElement {
    PCLASSINFO(TextArea, FieldElement)
  public:
    explicit TextArea(TextArg fieldName, int disabled = 0, TextArg attr = nullptr);
    TextArea(TextArg fieldName, int rows, int cols, int disabled = 0, TextArg attr = nullptr);

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    int numRows;
    int numCols;
  };

  class InputElement : public FieldElement {
    PCLASSINFO(InputElement, FieldElement)
  protected:
    InputElement(const char* type, TextArg fieldName, int disabled, TextArg attr);
    void AddAttributes(PHTML& html) const override;

    const char* inputType;
  };

  class HiddenInput : public InputElement {
    PCLASSINFO(HiddenInput, InputElement)
  public:
    HiddenInput(TextArg fieldName, TextArg value, TextArg attr = nullptr);

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    const char* valueString;
  };

  class SizedInput : public InputElement {
    PCLASSINFO(SizedInput, InputElement)
  protected:
    SizedInput(const char* type, TextArg fieldName, int size, TextArg value, TextArg attr);
    void AddAttributes(PHTML& html) const override;

    const char* valueString;
    int size;
    int maxLength = 0;
  };

  class TextInput : public SizedInput {
    PCLASSINFO(TextInput, SizedInput)
  public:
    TextInput(TextArg fieldName, int size, TextArg value = nullptr, TextArg attr = nullptr);
  };

  class PasswordInput : public SizedInput {
    PCLASSINFO(PasswordInput, SizedInput)
  public:
    PasswordInput(TextArg fieldName, int size, TextArg value = nullptr, TextArg attr = nullptr);
  };

  class CheckBoxInput : public InputElement {
    PCLASSINFO(CheckBoxInput, InputElement)
  public:
    explicit CheckBoxInput(TextArg fieldName, TextArg attr = nullptr);
    CheckBoxInput(TextArg fieldName, int checked, int disabled = 0, TextArg attr = nullptr);

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    const char* valueString = "TRUE";
    bool checkedFlag;
  };

  class RangeInput : public InputElement {
    PCLASSINFO(RangeInput, InputElement)
  public:
    RangeInput(TextArg fieldName, int minimum, int maximum, int value = 0, int disabled = 0,
               TextArg attr = nullptr);

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    int minValue;
    int maxValue;
    int initValue;
  };

  // A number that can be read and typed: MIN, MAX, STEP 1 and the value,
  // which is shown as it is (a browser marks one outside the range).
  class NumberInput : public InputElement {
    PCLASSINFO(NumberInput, InputElement)
  public:
    NumberInput(TextArg fieldName, int minimum, int maximum, int value = 0, int disabled = 0,
                TextArg attr = nullptr);

  protected:
    void AddAttributes(PHTML& html) const override;

  private:
    int minValue;
    int maxValue;
    int initValue;
  };

  class ResetButton : public InputElement {
    PCLASSINFO(ResetButton, InputElement)
  public:
    explicit ResetButton(TextArg title, TextArg fieldName = nullptr, TextArg src = nullptr, int disabled = 0,
                         TextArg attr = nullptr);

  protected:
    ResetButton(const char* type, TextArg title, TextArg fieldName, TextArg src, int disabled, TextArg attr);
    void AddAttributes(PHTML& html) const override;

  private:
    const char* titleString;
    const char* srcString;
  };

  class SubmitButton : public ResetButton {
    PCLASSINFO(SubmitButton, ResetButton)
  public:
    explicit SubmitButton(TextArg title, TextArg fieldName = nullptr, TextArg src = nullptr, int disabled = 0,
                          TextArg attr = nullptr);
  };

private:
  // Appends everything streamed to the string at once (no buffering), so
  // the text is always complete.
  class Buffer : public std::streambuf {
  public:
    explicit Buffer(std::string& target) : text(target) {}

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

  private:
    std::string& text;
  };

  void SetInitialState(ElementFlag state);

  Buffer buffer;
  ElementFlag initialState = NoElement;
  PString languageAttr;  // the HTML element's LANG attribute, or empty
  std::bitset<NumElementFlags> openElements;
  int tableNestLevel = 0;
};

// Writes an element into the builder behind the stream (a stream that is not
// a PHTML is an assertion and gets nothing).
std::ostream& operator<<(std::ostream& strm, const PHTML::Element& element);
