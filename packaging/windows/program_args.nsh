; The program's own arguments after /ARGS arrive as one token: their command-line text with %XX
; for control characters, spaces, quotation marks, slashes and '%', so that NSIS, which reads
; /S, /NCRC and /D= anywhere on its command line, never takes one of them as its own.
; Usage: Push <the text after /ARGS>; Call DecodeProgramArgs; Pop <command-line text>
; (the token is its first word; what follows it is the setup's, not the program's)
Function DecodeProgramArgs
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $1 ""
  StrCpy $2 0
  StrLen $4 $0
  ${While} $2 < $4
    StrCpy $3 $0 1 $2
    ${If} $3 != " "
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
  ${EndWhile}
  ${While} $2 < $4
    StrCpy $3 $0 1 $2
    ${If} $3 == " "
      ${Break}
    ${ElseIf} $3 == "%"
      IntOp $2 $2 + 1
      StrCpy $3 $0 2 $2
      IntOp $3 0x$3 + 0
      IntFmt $3 "%c" $3
      IntOp $2 $2 + 1
    ${EndIf}
    StrCpy $1 "$1$3"
    IntOp $2 $2 + 1
  ${EndWhile}
  StrCpy $0 $1
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
