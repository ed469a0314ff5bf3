; The NSIS setup program: per-user, no administrator rights. Values come from the build
; (makensis -D...): PRODUCT_NAME, COMPANY, IDENTIFIER, VERSION, ICON, PROGRAM_DIR, OUT_FILE.
;
; Arguments besides NSIS's own (/S, /D=):
;   /P       passive: the progress page only, closed when done
;   /UPDATE  an update of an installed copy: its folder and its Start menu entry as they are,
;            and the running program's files are waited for
;   /R       start the program after installing
;   /AUTOSTART=0  no start at sign-in (it is on by default; an update keeps what the user has)
;   /ARGS    everything after it is the program's own command line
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
InstallDirRegKey HKCU "${SETTINGS_KEY}" "InstallDir"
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
Var AutoStart
Var AutoStartBox

Page directory SkipWhenUnattended
Page custom AutoStartPage AutoStartPageLeave
Page instfiles
UninstPage uninstConfirm un.SkipWhenSilent
UninstPage instfiles

Function .onInit
  SetShellVarContext current
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $Relaunch 0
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
FunctionEnd

Function SkipWhenUnattended
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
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

Section "Program" SecProgram
  SectionIn RO
  SetShellVarContext current
  ${If} $Update == 1
    Call WaitForProgramFiles
  ${EndIf}
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${PROGRAM_DIR}\${PROGRAM_EXE}"
  File "${PROGRAM_DIR}\${PROGRAM_APP_EXE}"
  File "${PROGRAM_DIR}\${RELAUNCH_EXE}"
  !ifdef LOADER_DLL
    File "${PROGRAM_DIR}\${LOADER_DLL}"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; An update leaves the Start menu as the user keeps it.
  ${If} $Update == 0
    CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${PROGRAM_EXE}" "" "$INSTDIR\${PROGRAM_EXE}" 0
  ${EndIf}
  ; The launcher with no arguments; an update leaves the user's choice as it is.
  ${If} $Update == 0
    ${If} $AutoStart == 1
      WriteRegStr HKCU "${RUN_KEY}" "${IDENTIFIER}" '"$INSTDIR\${PROGRAM_EXE}"'
    ${Else}
      DeleteRegValue HKCU "${RUN_KEY}" "${IDENTIFIER}"
    ${EndIf}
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
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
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
