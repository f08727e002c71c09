// The engine's and the server's own names of things (section keys, attack kinds, the Chinese
// names of hit kinds, menus and rights) as panel labels. A name the panel does not know is shown
// as the server gives it.
import { isTextKey, t, type TextKey } from './i18n';

function byKey(prefix: string, key: string): string {
  const k = prefix + key;
  return isTextKey(k) ? t(k) : key;
}

// A protection section (config.json key) or an attack kind (risk_type): the same names.
export function moduleName(key: string): string {
  return byKey('module.', key);
}

// What a custom rule does: deny, allow, record, validate.
export function ruleActionName(action: string): string {
  return byKey('ruleaction.', action);
}

// The rule-hit log names what the engine did and the kinds of hits in Chinese.
const kHitStatus: Record<string, TextKey> = { 拦截: 'hit.status.block', 放行: 'hit.status.allow', 仅记录: 'hit.status.record' };
export function hitStatusName(status: string): string {
  const k = kHitStatus[status];
  return k ? t(k) : status;
}

const kHitKinds: Record<string, TextKey> = {
  IP白名单: 'hitkind.ip_white',
  IP黑名单: 'hitkind.ip_black',
  URI白名单: 'hitkind.uri_white',
  URI黑名单: 'hitkind.uri_black',
  UA白名单: 'hitkind.ua_white',
  UA黑名单: 'hitkind.ua_black',
  自定义拦截: 'hitkind.customize',
  自定义CC防御: 'hitkind.customize_cc',
  地区限制: 'hitkind.region',
  云端恶意IP库: 'hitkind.malicious_ip',
  人机验证: 'hitkind.man_machine',
  内容替换: 'hitkind.replace',
};
export function hitKindName(name: string): string {
  const k = kHitKinds[name];
  return k ? t(k) : name;
}

// The kind of a rule-hit line by its rule_type number.
const kRuleTypes: Record<string, TextKey> = {
  '1': 'hitkind.ip_white',
  '2': 'hitkind.ip_black',
  '3': 'hitkind.uri_white',
  '4': 'hitkind.uri_black',
  '5': 'hitkind.ua_white',
  '6': 'hitkind.ua_black',
  '7': 'hitkind.region',
  '11': 'hitkind.customize',
  '13': 'hitkind.customize_cc',
};
export function ruleTypeName(type: string | number): string | undefined {
  const k = kRuleTypes[String(type)];
  return k && t(k);
}
// The Chinese name of a rule-hit kind, for telling a kind's name from a rule's own note.
export function isHitKindText(text: string): boolean {
  return text in kHitKinds || ['自定义规则', '自定义CC', '地区限制'].includes(text);
}

export function channelName(type: string): string {
  return byKey('channel.', type);
}

// Menu rows by their front-end uri ("/dashboard"), rights by the server's names.
export function menuName(uri: string, name: string): string {
  const k = 'menu.' + uri.replace(/^\//, '');
  return isTextKey(k) ? t(k) : name;
}
const kRights: Record<string, TextKey> = {
  攻击报表: 'right.report',
  获取拦截日志: 'right.report_log',
  解封IP: 'right.unset_ip',
  解封所有IP: 'right.unset_all_ip',
  授权: 'right.auth',
  绑定Palisor账号: 'right.auth_login',
  解绑Palisor账号: 'right.auth_logout',
  提交NPS问卷: 'right.submit_nps',
};
export function rightName(name: string): string {
  const k = kRights[name];
  return k ? t(k) : name;
}
