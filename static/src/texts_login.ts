// The login page's labels: all that page loads of the dictionary, so it stays small. The panel
// adds the rest (texts.ts) as it starts.
export type Entry = [cn: string, en: string];

export const loginTexts = {
  'common.busy': ['处理中…', 'Working…'],
  'login.username': ['用户名', 'User name'],
  'login.password': ['密码', 'Password'],
  'login.captcha': ['验证码', 'Captcha'],
  'login.captcha.refresh': ['看不清？换一张', 'Another image'],
  'login.submit': ['登录', 'Log in'],
  'login.two_auth': ['动态口令', 'Authenticator code'],
  'login.two_auth.hint': ['请输入身份验证器中的 6 位动态口令', 'Enter the 6-digit code of your authenticator'],
  'login.two_auth.submit': ['验证', 'Verify'],
  'login.back': ['返回', 'Back'],
  // A refusal of the server that the dictionary has no words for, in its own words.
  'refusal.other': ['{text}', 'Refused: {text}'],
} satisfies Record<string, Entry>;
