; The NSIS setup program: per-user, no administrator rights. Values come from the build
; (makensis -D...): PRODUCT_NAME, COMPANY, IDENTIFIER, VERSION, ICON, PROGRAM_DIR, OUT_FILE,
; APP_USER_MODEL_ID.
;
; Arguments besides NSIS's own (/S, /D=):
;   /P       passive: the progress page only, closed when done
;   /UPDATE  an update by the running program, which ends and leaves a watcher that brings a
;            version back; the running program's files are waited for
;   /R       start the program after installing
;   /AUTOSTART=0  no start at sign-in (it is on by default; an update keeps what the user has)
;   /ARGS    the next token is the program's own command line, encoded (program_args.nsh)
;
; A program that runs (it lives in the notification area) is asked over its own single-instance
; channel to end first, by the new version's watcher program unpacked beside the setup; once
; installed, the setup starts it again. The uninstaller ends it the same way before it removes
; anything.
;
; It installs into the user's own folder only (no folder choice: a folder elsewhere may be
; writable by other accounts, who could replace the program), and never over a newer version.
Unicode true
Target amd64-unicode

; SIGN_COMMAND (from the build when it has a signing key) signs a file in place: the setup
; program once written, and the uninstaller before it goes into the setup.
!ifdef SIGN_COMMAND
  !finalize '${SIGN_COMMAND} "%1"' = 0
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
!endif
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh
!addincludedir "${__FILEDIR__}"
!include program_args.nsh
!include nsDialogs.nsh

!define PROGRAM_EXE "tarvex-vision-desktop.exe"
!define PROGRAM_APP_EXE "tarvex-vision-desktop-app.exe"
!define RELAUNCH_EXE "tarvex-vision-desktop-relaunch.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define SETTINGS_KEY "Software\${COMPANY}\${PRODUCT_NAME}"
; Windows keeps "disabled in Task Manager" under ...\Explorer\StartupApproved\Run by this value's
; name: nothing here writes there, so the user's switch outlives updates.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${PRODUCT_NAME}"
OutFile "${OUT_FILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=1033 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) ${COMPANY}"

Var Passive
Var Update
Var Relaunch
Var ProgramArgs
Var OldDir
Var AutoStart
Var AutoStartBox
Var WasRunning

Page custom AutoStartPage AutoStartPageLeave
Page instfiles
UninstPage uninstConfirm un.SkipWhenSilent
UninstPage instfiles

Function .onInit
  SetShellVarContext current
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $Relaunch 0
  StrCpy $WasRunning 0
  StrCpy $ProgramArgs ""
  ${GetParameters} $0
  ; The program's own arguments follow /ARGS and are never read as ours.
  StrCpy $1 $0
  ClearErrors
  ${WordFind} "$0" "/ARGS" "E+1}" $2
  ${IfNot} ${Errors}
    StrCpy $ProgramArgs $2
    ${WordFind} "$0" "/ARGS" "+1{" $1
  ${EndIf}
  ${If} $1 == "/ARGS"
    StrCpy $1 ""
  ${EndIf}
  Push $ProgramArgs
  Call DecodeProgramArgs
  Pop $ProgramArgs
  ; On by default; over an installed copy, as that copy has it.
  StrCpy $AutoStart 1
  ReadRegStr $2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $2 != ""
    ClearErrors
    ReadRegStr $2 HKCU "${RUN_KEY}" "${IDENTIFIER}"
    ${If} ${Errors}
      StrCpy $AutoStart 0
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} " $1" " /AUTOSTART=" $2
  ${IfNot} ${Errors}
    ${If} $2 == "0"
      StrCpy $AutoStart 0
    ${Else}
      StrCpy $AutoStart 1
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} " $1" " /P" $2
  ${IfNot} ${Errors}
    StrCpy $Passive 1
    SetAutoClose true
  ${EndIf}
  ClearErrors
  ${GetOptions} " $1" " /UPDATE" $2
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ClearErrors
  ${GetOptions} " $1" " /R" $2
  ${IfNot} ${Errors}
    StrCpy $Relaunch 1
  ${EndIf}
  ${If} ${Silent}
    SetAutoClose true
  ${EndIf}

  ; The user's own folder, whatever /D= or an earlier version's choice says.
  ReadRegStr $OldDir HKCU "${SETTINGS_KEY}" "InstallDir"
  StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"

  ; Never over a newer version (as the MSI's major upgrade refuses a downgrade); an update
  ; brings the installed program back as it would have brought this one.
  ReadRegStr $2 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $2 != ""
    ${VersionCompare} "$2" "${VERSION}" $3
    ${If} $3 == 1
      MessageBox MB_OK|MB_ICONSTOP "A newer version of ${PRODUCT_NAME} ($2) is already installed. This setup (${VERSION}) cannot replace it." /SD IDOK
      ; An update's watcher starts the installed program (once, and only when nobody did).
      ReadRegStr $4 HKCU "${UNINSTALL_KEY}" "InstallLocation"
      ${If} $Relaunch == 1
      ${AndIf} $Update == 0
      ${AndIf} ${FileExists} "$4\${PROGRAM_EXE}"
        Exec '"$4\${PROGRAM_EXE}" $ProgramArgs'
      ${EndIf}
      SetErrorLevel 1638
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function AutoStartPage
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateCheckbox} 0 0 100% 12u "Start ${PRODUCT_NAME} when I sign in"
  Pop $AutoStartBox
  ${If} $AutoStart == 1
    ${NSD_Check} $AutoStartBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function AutoStartPageLeave
  ${NSD_GetState} $AutoStartBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $AutoStart 1
  ${Else}
    StrCpy $AutoStart 0
  ${EndIf}
FunctionEnd

Function un.SkipWhenSilent
  ${If} ${Silent}
    Abort
  ${EndIf}
FunctionEnd

; The shortcut on the stack carries the program's AppUserModelID: the taskbar, pinning and
; notifications then know the launcher it starts and the program proper as one.
Function SetShortcutAppId
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r1 ""
  ${If} $1 P<> 0
    ${IUnknown::QueryInterface} $1 '("${IID_IPersistFile}",.r2)'
    ${If} $2 P<> 0
      ${IPersistFile::Load} $2 '("$0",${STGM_READWRITE})'
      ${IUnknown::QueryInterface} $1 '("${IID_IPropertyStore}",.r3)'
      ${If} $3 P<> 0
        System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID})p.r4'
        System::Call '*(&w${NSIS_MAX_STRLEN} "${APP_USER_MODEL_ID}")p.r5'
        ; PROPVARIANT: the type, three reserved words, the string's address.
        System::Call '*(&i2 ${VT_LPWSTR},&i2 0,&i2 0,&i2 0,p r5,p 0)p.r6'
        ${IPropertyStore::SetValue} $3 '($4,$6)'
        ${IPropertyStore::Commit} $3 ""
        ${IUnknown::Release} $3 ""
        ${IPersistFile::Save} $2 '("$0",1)'
        System::Free $4
        System::Free $5
        System::Free $6
      ${EndIf}
      ${IUnknown::Release} $2 ""
    ${EndIf}
    ${IUnknown::Release} $1 ""
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The program that started this update ends right after, and its launcher a moment later; their
; files stay held until the system has let go of both. A busy machine can take seconds for that.
Function WaitForFile
  Exch $5
  ${IfNot} ${FileExists} "$5"
    Pop $5
    Return
  ${EndIf}
  StrCpy $3 0
  ${Do}
    ClearErrors
    FileOpen $4 "$5" a
    ${IfNot} ${Errors}
      FileClose $4
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
    ${If} $3 >= 600
      ${Break}
    ${EndIf}
    Sleep 100
  ${Loop}
  Pop $5
FunctionEnd

Function WaitForProgramFiles
  Push "$INSTDIR\${PROGRAM_APP_EXE}"
  Call WaitForFile
  Push "$INSTDIR\${PROGRAM_EXE}"
  Call WaitForFile
FunctionEnd

; A running program ends before its files are replaced: asked through its own channel by this
; version's watcher program (which knows the channel of every version since it came in).
; Older versions read the request as a second start: the watcher then has the Restart Manager
; close whatever holds the program proper's files, as at the end of a session (the launcher,
; which has no window for it, ends with the program it waits for).
Function CloseRunningProgram
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "/oname=$PLUGINSDIR\close.exe" "${PROGRAM_DIR}\${RELAUNCH_EXE}"
  ExecWait '"$PLUGINSDIR\close.exe" --close "${IDENTIFIER}" "$INSTDIR\${PROGRAM_APP_EXE}" "$INSTDIR\WebView2Loader.dll"' $0
  ${If} $0 == 10
    StrCpy $WasRunning 1
  ${EndIf}
  Delete "$PLUGINSDIR\close.exe"
FunctionEnd

Section "Program" SecProgram
  SectionIn RO
  SetShellVarContext current
  Call CloseRunningProgram
  Call WaitForProgramFiles
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${PROGRAM_DIR}\${PROGRAM_EXE}"
  File "${PROGRAM_DIR}\${PROGRAM_APP_EXE}"
  File "${PROGRAM_DIR}\${RELAUNCH_EXE}"
  !ifdef LOADER_DLL
    File "${PROGRAM_DIR}\${LOADER_DLL}"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The shortcut written anew, pointing here and carrying the AppUserModelID, which copies from
  ; before it lack; an update leaves out only a shortcut the user removed.
  ${If} $Update == 0
  ${OrIf} $OldDir != $INSTDIR
  ${OrIf} ${FileExists} "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
    CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${PROGRAM_EXE}" "" "$INSTDIR\${PROGRAM_EXE}" 0
    Push "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
    Call SetShortcutAppId
  ${EndIf}
  ; The launcher with no arguments. An update keeps the user's choice ($AutoStart was read from
  ; the Run value) and writes the value anew, so that an older copy's path does not stay.
  ${If} $AutoStart == 1
    WriteRegStr HKCU "${RUN_KEY}" "${IDENTIFIER}" '"$INSTDIR\${PROGRAM_EXE}"'
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${IDENTIFIER}"
  ${EndIf}

  WriteRegStr HKCU "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${SETTINGS_KEY}" "InstallerKind" "nsis"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInstSuccess
  ${If} $Relaunch == 1
    Exec '"$INSTDIR\${PROGRAM_EXE}" $ProgramArgs'
  ${ElseIf} $WasRunning == 1
    ; It ran when this setup began: it runs again, the new version.
    Exec '"$INSTDIR\${PROGRAM_EXE}"'
  ${EndIf}
FunctionEnd

Function un.WaitForFile
  Exch $5
  ${IfNot} ${FileExists} "$5"
    Pop $5
    Return
  ${EndIf}
  StrCpy $3 0
  ${Do}
    ClearErrors
    FileOpen $4 "$5" a
    ${IfNot} ${Errors}
      FileClose $4
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
    ${If} $3 >= 600
      ${Break}
    ${EndIf}
    Sleep 100
  ${Loop}
  Pop $5
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  ; Nothing removed under a running program: it ends first (the uninstaller runs from a copy
  ; of its own, so the watcher program is free to run from the install folder).
  ${If} ${FileExists} "$INSTDIR\${RELAUNCH_EXE}"
    ExecWait '"$INSTDIR\${RELAUNCH_EXE}" --close "${IDENTIFIER}" "$INSTDIR\${PROGRAM_APP_EXE}" "$INSTDIR\WebView2Loader.dll"'
  ${EndIf}
  Push "$INSTDIR\${PROGRAM_APP_EXE}"
  Call un.WaitForFile
  Push "$INSTDIR\${PROGRAM_EXE}"
  Call un.WaitForFile
  Push "$INSTDIR\${RELAUNCH_EXE}"
  Call un.WaitForFile
  Delete "$INSTDIR\${PROGRAM_EXE}"
  Delete "$INSTDIR\${PROGRAM_APP_EXE}"
  Delete "$INSTDIR\${RELAUNCH_EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${IDENTIFIER}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "${SETTINGS_KEY}"
SectionEnd
