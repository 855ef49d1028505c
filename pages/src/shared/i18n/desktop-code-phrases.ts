import type { PhrasePair } from "./phrase-pair";

// The desktop's own code, shown by the control window and by the editor for the user to compare.
export const desktopCodePhrases: readonly PhrasePair[] = [
  ["网站的连接码", "The website's code"],
  ["这台电脑的连接码", "This computer's code"],
  ["网站也会显示这台电脑的连接码，请核对两边一致后再在网站应用日程。", "The website shows this computer's code too. Check that both match before you apply a schedule there."],
  ["桌面的连接码", "The desktop's code"],
  [
    "请核对这个连接码与 Morvane Desktop 控制窗口中「这台电脑的连接码」一致。一致后才会发送日程。",
    "Check that this code matches ‘This computer's code’ in the Morvane Desktop control window. Schedules are sent only after that.",
  ],
  ["两边一致", "Both match"],
  ["不一致，断开", "They differ, disconnect"],
  ["请先核对桌面的连接码。", "Check the desktop's code first."],
  ["桌面的连接码不一致，已断开这个连接。请重新连接。", "The desktop's code did not match, so this connection was ended. Connect again."],
];
