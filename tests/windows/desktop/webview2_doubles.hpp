// Test doubles of the WebView2 SDK's interfaces: every method answers E_NOTIMPL unless a fake
// overrides it, so a glue function that calls something unexpected fails its test.
#pragma once

#include <atomic>

#include "shell/backend/win32/webview2_glue.hpp"

// The stubs keep the SDK's parameter names, which they do not use.
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace tarvex::test {

// Reference counting and QueryInterface for a double of one interface (and IUnknown).
template <class I, const IID* Iid>
class Com : public I {
 public:
  // Release deletes the object through this class, and COM interfaces declare no virtual
  // destructor of their own. Making it virtual here lets a derived fake's destructor run as well,
  // such as the one of FakeRequest that gives back its headers; without it that reference would
  // leak and the deletion would be undefined.
  virtual ~Com() = default;
  // Answers for three kinds of id: IUnknown, the one interface the double is built on, and
  // whatever the virtual also() adds. A derived fake can withhold an interface by overriding this
  // method, refusing the id itself and passing the rest on here, which is how a test plays an
  // older runtime.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Iid is a pointer because a template argument can be the address of a global IID but not the
    // structure itself. The cheap fixed ids are compared first, so also() needs to list neither
    // IUnknown nor *Iid.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, *Iid) || also(riid)) {
      *out = this;
      // A successful query hands out a reference of its own. A fresh double at 1 stands at 2
      // afterwards, and the caller has to Release once for the query in addition to the creator's
      // Release, or the double is never deleted.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    // COM requires the out pointer to be null on this path. Glue code that probes for a newer
    // interface can then test either the result or the pointer, and a smart pointer wrapped around
    // it has nothing to release.
    return E_NOINTERFACE;
  }
  // Pre-increment makes the returned value the count after this call, as IUnknown describes it. On
  // the atomic it is a single step, so two threads that take a reference at once cannot lose one.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Drops one reference and destroys the double with the last one. Each test pairs its `new` with
  // one Release, and code under test has to balance its own references, since an extra Release
  // would free the double while the test still reads its fields.
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the object may be gone by the time it is returned.
    // Taking it from the decrement itself also means that only one thread can see zero.
    ULONG n = --refs_;
    // Deleting itself ties a double to the heap: it has to come from `new`. One declared on the
    // stack or as a member would be freed wrongly at its last Release, so the tests hold plain
    // pointers to doubles.
    if (n == 0) delete this;
    return n;
  }
  // Reads the count without changing it, so a test can compare it before and after a call. A newly
  // created double answers 1, and a reference that the code under test keeps shows as one more.
  ULONG refs() const { return refs_; }

 protected:
  virtual bool also(REFIID) { return false; }

 private:
  // Starts at one, not zero: whoever calls `new` already owns a reference and needs no AddRef. If
  // it started at zero, the first AddRef and Release pair inside the glue would delete the double
  // under the test.
  std::atomic<ULONG> refs_{1};
};

// ICoreWebView2's methods on a double of it or of a later version.
template <class I, const IID* Iid>
class WebViewStubsOf : public Com<I, Iid> {
 public:
  // The out pointer stays as the caller left it, here and in the other getters that only answer
  // E_NOTIMPL. Code that ignores the result would go on with its own initial value, so the HRESULT
  // is the only sign of failure.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings **settings) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR *uri) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) override { return E_NOTIMPL; }
  // Registration is refused outright: the handler gets no AddRef, the token is not written and no
  // event can be raised through the double. The tests therefore call the decision functions
  // directly, with fake event arguments, instead of firing events.
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  // Removal fails as well, whatever the token. No registration succeeded on this stub, so there is
  // no token that it could honour, and a fake that accepts add_ calls has to override the matching
  // remove_ method too if the code uses it.
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override { return E_NOTIMPL; }
  // RecordingView overrides this one to keep the script text. The stub drops the completion
  // handler uncalled, so code that waits for that callback after a failed result would wait for
  // ever.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler *handler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override { return E_NOTIMPL; }
  // Neither runs the script nor calls the handler. A fake for code that needs a script's result
  // has to override it and invoke the handler itself, since returning S_OK alone would leave the
  // caller without an answer.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler *handler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT imageFormat, IStream *imageStream, ICoreWebView2CapturePreviewCompletedHandler *handler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR webMessageAsString) override { return E_NOTIMPL; }
  // The message channel is tested without this event: the tests give judge_message the sender's
  // address and the message text as strings. A test of the wiring itself would need an override
  // that keeps the handler with a reference and calls it later.
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler *handler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR methodName, LPCWSTR parametersAsJson, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler *handler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32 *value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL *canGoBack) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL *canGoForward) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR eventName, ICoreWebView2DevToolsProtocolEventReceiver **receiver) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR *title) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT *object) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL *containsFullScreenElement) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  // The const on these by-value parameters is not part of the function's type. RecordingView can
  // therefore declare the same method without it and still override this one; the `override`
  // keyword there would stop the build if the signatures really differed.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
};

using WebViewStubs = WebViewStubsOf<ICoreWebView2, &IID_ICoreWebView2>;

// A runtime new enough for request source kinds (ICoreWebView2_22).
class WebView22Stubs : public WebViewStubsOf<ICoreWebView2_22, &IID_ICoreWebView2_22> {
 public:
  // ICoreWebView2_2 (on ICoreWebView2)
  HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(ICoreWebView2WebResourceResponseReceivedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  // Class templates with two interfaces were not needed from here on: these methods sit in a plain
  // class because only ICoreWebView2_22 has all of them. A fake for a version in between would
  // need stubs for just the methods up to that version, or the build would reject the overrides.
  HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest *request) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(ICoreWebView2DOMContentLoadedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager **cookieManager) override { return E_NOTIMPL; }
  // Offers another way from a view to its environment. It stays refused, so glue that needs an
  // environment in a test has to be handed one, as make_response is with FakeEnvironment.
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment **environment) override { return E_NOTIMPL; }
  // ICoreWebView2_3 (on ICoreWebView2_2)
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler *handler) override { return E_NOTIMPL; }
  // TrySuspend and Resume are a pair in the SDK, and both fail here. FakeView19 overrides only the
  // first, to record it, because its test expects that hiding a page leads to no suspension and so
  // there is nothing to resume.
  HRESULT STDMETHODCALLTYPE Resume(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL *isSuspended) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(LPCWSTR hostName, LPCWSTR folderPath, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND accessKind) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR hostName) override { return E_NOTIMPL; }
  // ICoreWebView2_4 (on ICoreWebView2_3)
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken token) override { return E_NOTIMPL; }
  // ICoreWebView2_5 (on ICoreWebView2_4)
  HRESULT STDMETHODCALLTYPE add_ClientCertificateRequested(ICoreWebView2ClientCertificateRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  // Event pairs added by later interface versions behave like those of the first version: no token
  // and no stored handler. A fake that lets one succeed should write a token, since the caller is
  // entitled to use it once the result is S_OK.
  HRESULT STDMETHODCALLTYPE remove_ClientCertificateRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  // ICoreWebView2_6 (on ICoreWebView2_5)
  HRESULT STDMETHODCALLTYPE OpenTaskManagerWindow(void) override { return E_NOTIMPL; }
  // ICoreWebView2_7 (on ICoreWebView2_6)
  HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR ResultFilePath, ICoreWebView2PrintSettings *printSettings, ICoreWebView2PrintToPdfCompletedHandler *handler) override { return E_NOTIMPL; }
  // ICoreWebView2_8 (on ICoreWebView2_7)
  HRESULT STDMETHODCALLTYPE add_IsMutedChanged(ICoreWebView2IsMutedChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_IsMutedChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsMuted(BOOL *value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsMuted(BOOL value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_IsDocumentPlayingAudioChanged(ICoreWebView2IsDocumentPlayingAudioChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_IsDocumentPlayingAudioChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsDocumentPlayingAudio(BOOL *value) override { return E_NOTIMPL; }
  // ICoreWebView2_9 (on ICoreWebView2_8)
  HRESULT STDMETHODCALLTYPE add_IsDefaultDownloadDialogOpenChanged(ICoreWebView2IsDefaultDownloadDialogOpenChangedEventHandler *handler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_IsDefaultDownloadDialogOpenChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsDefaultDownloadDialogOpen(BOOL *value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDefaultDownloadDialog(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CloseDefaultDownloadDialog(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultDownloadDialogCornerAlignment(COREWEBVIEW2_DEFAULT_DOWNLOAD_DIALOG_CORNER_ALIGNMENT *value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_DefaultDownloadDialogCornerAlignment(COREWEBVIEW2_DEFAULT_DOWNLOAD_DIALOG_CORNER_ALIGNMENT value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultDownloadDialogMargin(POINT *value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_DefaultDownloadDialogMargin(POINT value) override { return E_NOTIMPL; }
  // ICoreWebView2_10 (on ICoreWebView2_9)
  HRESULT STDMETHODCALLTYPE add_BasicAuthenticationRequested(ICoreWebView2BasicAuthenticationRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_BasicAuthenticationRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  // ICoreWebView2_11 (on ICoreWebView2_10)
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethodForSession(LPCWSTR sessionId, LPCWSTR methodName, LPCWSTR parametersAsJson, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler *handler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  // An E_NOTIMPL from a feature the glue treats as optional looks the same as a runtime that has
  // the interface but fails the call. To play a runtime without the interface, refuse its id in
  // QueryInterface or start from WebViewStubs instead.
  HRESULT STDMETHODCALLTYPE remove_ContextMenuRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  // ICoreWebView2_12 (on ICoreWebView2_11)
  HRESULT STDMETHODCALLTYPE add_StatusBarTextChanged(ICoreWebView2StatusBarTextChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_StatusBarTextChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StatusBarText(LPWSTR *value) override { return E_NOTIMPL; }
  // ICoreWebView2_13 (on ICoreWebView2_12)
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile **value) override { return E_NOTIMPL; }
  // ICoreWebView2_14 (on ICoreWebView2_13)
  HRESULT STDMETHODCALLTYPE add_ServerCertificateErrorDetected(ICoreWebView2ServerCertificateErrorDetectedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  // The certificate decision is not tested through this registration but by passing
  // FakeCertificateError to answer_certificate_error, so the view's side of the event can stay a
  // stub.
  HRESULT STDMETHODCALLTYPE remove_ServerCertificateErrorDetected(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearServerCertificateErrorActions(ICoreWebView2ClearServerCertificateErrorActionsCompletedHandler *handler) override { return E_NOTIMPL; }
  // ICoreWebView2_15 (on ICoreWebView2_14)
  HRESULT STDMETHODCALLTYPE add_FaviconChanged(ICoreWebView2FaviconChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FaviconChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_FaviconUri(LPWSTR *value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFavicon(COREWEBVIEW2_FAVICON_IMAGE_FORMAT format, ICoreWebView2GetFaviconCompletedHandler *completedHandler) override { return E_NOTIMPL; }
  // ICoreWebView2_16 (on ICoreWebView2_15)
  HRESULT STDMETHODCALLTYPE Print(ICoreWebView2PrintSettings *printSettings, ICoreWebView2PrintCompletedHandler *handler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND printDialogKind) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PrintToPdfStream(ICoreWebView2PrintSettings *printSettings, ICoreWebView2PrintToPdfStreamCompletedHandler *handler) override { return E_NOTIMPL; }
  // ICoreWebView2_17 (on ICoreWebView2_16)
  HRESULT STDMETHODCALLTYPE PostSharedBufferToScript(ICoreWebView2SharedBuffer *sharedBuffer, COREWEBVIEW2_SHARED_BUFFER_ACCESS access, LPCWSTR additionalDataAsJson) override { return E_NOTIMPL; }
  // ICoreWebView2_18 (on ICoreWebView2_17)
  HRESULT STDMETHODCALLTYPE add_LaunchingExternalUriScheme(ICoreWebView2LaunchingExternalUriSchemeEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LaunchingExternalUriScheme(EventRegistrationToken token) override { return E_NOTIMPL; }
  // ICoreWebView2_19 (on ICoreWebView2_18)
  HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL *value) override { return E_NOTIMPL; }
  // FakeView19 overrides this setter to log "memory low" or "memory normal". The getter next to it
  // stays refused, so code that first read the current level would get an error from that fake.
  HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL value) override { return E_NOTIMPL; }
  // ICoreWebView2_20 (on ICoreWebView2_19)
  HRESULT STDMETHODCALLTYPE get_FrameId(UINT32 *value) override { return E_NOTIMPL; }
  // ICoreWebView2_21 (on ICoreWebView2_20)
  HRESULT STDMETHODCALLTYPE ExecuteScriptWithResult(LPCWSTR javaScript, ICoreWebView2ExecuteScriptWithResultCompletedHandler *handler) override { return E_NOTIMPL; }
  // ICoreWebView2_22 (on ICoreWebView2_21)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ResourceContext, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS requestSourceKinds) override { return E_NOTIMPL; }
  // Only the adding method is overridden by FakeView22. Its removing counterpart keeps failing,
  // which is enough as long as the code that prepares a view adds filters and takes none away
  // again.
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilterWithRequestSourceKinds(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ResourceContext, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS requestSourceKinds) override { return E_NOTIMPL; }
 protected:
  // Makes a double of the newest interface answer for the older ones too, as a real view does.
  // FakeView19 shows the route: a query for ICoreWebView2_19 matches neither IUnknown nor
  // ICoreWebView2_22 in QueryInterface, then matches here and gets the same pointer.
  bool also(REFIID riid) override {
    // ICoreWebView2_22 itself is missing from the list because QueryInterface compares it as *Iid.
    // Each version derives from the one before, so one pointer fits them all. A version left out
    // would look like a gap in the runtime: asking for it would give E_NOINTERFACE although its
    // methods exist.
    return IsEqualIID(riid, IID_ICoreWebView2) ||
           IsEqualIID(riid, IID_ICoreWebView2_2) ||
           IsEqualIID(riid, IID_ICoreWebView2_3) ||
           IsEqualIID(riid, IID_ICoreWebView2_4) ||
           IsEqualIID(riid, IID_ICoreWebView2_5) ||
           IsEqualIID(riid, IID_ICoreWebView2_6) ||
           IsEqualIID(riid, IID_ICoreWebView2_7) ||
           IsEqualIID(riid, IID_ICoreWebView2_8) ||
           IsEqualIID(riid, IID_ICoreWebView2_9) ||
           IsEqualIID(riid, IID_ICoreWebView2_10) ||
           IsEqualIID(riid, IID_ICoreWebView2_11) ||
           IsEqualIID(riid, IID_ICoreWebView2_12) ||
           IsEqualIID(riid, IID_ICoreWebView2_13) ||
           IsEqualIID(riid, IID_ICoreWebView2_14) ||
           IsEqualIID(riid, IID_ICoreWebView2_15) ||
           IsEqualIID(riid, IID_ICoreWebView2_16) ||
           IsEqualIID(riid, IID_ICoreWebView2_17) ||
           IsEqualIID(riid, IID_ICoreWebView2_18) ||
           IsEqualIID(riid, IID_ICoreWebView2_19) ||
           IsEqualIID(riid, IID_ICoreWebView2_20) ||
           IsEqualIID(riid, IID_ICoreWebView2_21);
  }
};

template <class I, const IID* Iid>
class ControllerStubsOf : public Com<I, Iid> {
 public:
  // ICoreWebView2Controller (on IUnknown)
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL *isVisible) override { return E_NOTIMPL; }
  // VisibilityController overrides it to log "visible" or "hidden". With the stub left in place,
  // code that passes on the result of this call would report failure instead of S_OK.
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT *bounds) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double *zoomFactor) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoomFactor) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoomFactor) override { return E_NOTIMPL; }
  // The reason is dropped here; FakeController overrides the method to tell a programmatic move
  // from the other reasons, such as those of tabbing.
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler *eventHandler, EventRegistrationToken *token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND *parentWindow) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parentWindow) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged(void) override { return E_NOTIMPL; }
  // Refuses even the closing call, so a double outlives it and its end depends on the reference
  // count alone. A test may go on reading the fields of a fake controller until its own Release.
  HRESULT STDMETHODCALLTYPE Close(void) override { return E_NOTIMPL; }
  // The way from the controller to its view. The stub leaves *coreWebView2 unset and fails, so a
  // controller fake without an override stands for one whose view cannot be had;
  // VisibilityController overrides it to hand out a view.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2 **coreWebView2) override { return E_NOTIMPL; }
};

using ControllerStubs = ControllerStubsOf<ICoreWebView2Controller, &IID_ICoreWebView2Controller>;

// A controller whose runtime knows the background colour. Tests choose between this class and
// ControllerStubs to play a newer or an older runtime: a query for ICoreWebView2Controller2
// succeeds here and gives E_NOINTERFACE there.
class Controller2Stubs : public ControllerStubsOf<ICoreWebView2Controller2, &IID_ICoreWebView2Controller2> {
 public:
  // ICoreWebView2Controller2 (on ICoreWebView2Controller)
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR *value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override { return E_NOTIMPL; }

 protected:
  // Needed because *Iid names the second version here. Without this line a query for plain
  // ICoreWebView2Controller, which a real controller grants, would fail on the newer double and
  // succeed on the older one.
  bool also(REFIID riid) override { return IsEqualIID(riid, IID_ICoreWebView2Controller); }
};

// Describes a frame to code that asks where a request came from. Both getters fail until
// overridden; FakeFrame supplies only the source address, so a caller that wants the frame's name
// still gets E_NOTIMPL.
class FrameInfoStubs : public Com<ICoreWebView2FrameInfo, &IID_ICoreWebView2FrameInfo> {
 public:
  // ICoreWebView2FrameInfo (on IUnknown)
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR *value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR *value) override { return E_NOTIMPL; }
};

// Built on ICoreWebView2Settings2, which adds the user agent to the first version, so one class
// covers the methods of both. Settings of later versions are not answered at all: a query for
// their ids ends in E_NOINTERFACE.
class SettingsStubs : public Com<ICoreWebView2Settings2, &IID_ICoreWebView2Settings2> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL *isScriptEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL isScriptEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL *isWebMessageEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL isWebMessageEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL *areDefaultScriptDialogsEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL areDefaultScriptDialogsEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL *isStatusBarEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL isStatusBarEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL *areDevToolsEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL areDevToolsEnabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL *enabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL *allowed) override { return E_NOTIMPL; }
  // FakeSettings gives this setter no override, so a call to it during the settings test would
  // return E_NOTIMPL. Code that starts to set host objects and passes the result on needs a
  // matching line in that fake first.
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL *enabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL *enabled) override { return E_NOTIMPL; }
  // Also without an override in FakeSettings. The failure would surface only where the caller
  // looks at the result, so a new setting in the glue should come with a recorded flag and an
  // expectation.
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override { return E_NOTIMPL; }

 protected:
  // Lets code that only knows the first version of the settings reach this object. The same
  // pointer serves, because ICoreWebView2Settings2 derives from ICoreWebView2Settings.
  bool also(REFIID riid) override { return IsEqualIID(riid, IID_ICoreWebView2Settings); }
};

}  // namespace tarvex::test
