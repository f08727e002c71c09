// The panel's own texts in the two panel languages. The server's texts are shown as it gives
// them; only labels live here.
export type Lang = 'CN' | 'EN';

const kLang = 'pl.lang';
let current: Lang = (localStorage.getItem(kLang) as Lang) === 'EN' ? 'EN' : 'CN';
const listeners = new Set<() => void>();

export function lang(): Lang {
  return current;
}

export function setLang(l: Lang): void {
  if (l !== 'CN' && l !== 'EN') return;
  localStorage.setItem(kLang, l);
  if (l === current) return;
  current = l;
  document.documentElement.lang = l === 'EN' ? 'en' : 'zh';
  listeners.forEach((f) => f());
}

export function onLangChange(f: () => void): () => void {
  listeners.add(f);
  return () => listeners.delete(f);
}

type Entry = [cn: string, en: string];

const texts = {
  'login.title': ['登录', 'Log in'],
  'login.username': ['用户名', 'User name'],
  'login.password': ['密码', 'Password'],
  'login.captcha': ['验证码', 'Captcha'],
  'login.captcha.refresh': ['看不清？换一张', 'Another image'],
  'login.submit': ['登录', 'Log in'],
  'login.two_auth': ['动态口令', 'Authenticator code'],
  'login.two_auth.hint': ['请输入身份验证器中的 6 位动态口令', 'Enter the 6-digit code of your authenticator'],
  'login.two_auth.submit': ['验证', 'Verify'],
  'login.back': ['返回', 'Back'],
  'login.retries': ['剩余尝试次数', 'Attempts left'],
  'nav.dashboard': ['概览', 'Dashboard'],
  'nav.sites': ['网站', 'Sites'],
  'nav.protection': ['防护', 'Protection'],
  'nav.lists': ['黑白名单', 'Access lists'],
  'nav.content': ['缓存与替换', 'Cache & replace'],
  'nav.certificates': ['证书', 'Certificates'],
  'nav.logs': ['攻击日志', 'Attack logs'],
  'nav.reports': ['攻击报表', 'Attack reports'],
  'nav.settings': ['设置', 'Settings'],
  'nav.users': ['用户与角色', 'Users & roles'],
  'nav.alerts': ['告警', 'Alerts'],
  'nav.optlog': ['操作日志', 'Operation log'],
  'nav.section.cluster': ['集群', 'Cluster'],
  'nav.cluster.overview': ['集群概览', 'Cluster dashboard'],
  'nav.cluster.reports': ['集群日志', 'Cluster logs'],
  'top.logout': ['退出登录', 'Log out'],
  'top.language': ['语言', 'Language'],
  'common.search': ['搜索', 'Search'],
  'common.add': ['添加', 'Add'],
  'common.save': ['保存', 'Save'],
  'common.cancel': ['取消', 'Cancel'],
  'common.delete': ['删除', 'Delete'],
  'common.edit': ['编辑', 'Edit'],
  'common.refresh': ['刷新', 'Refresh'],
  'common.import': ['导入', 'Import'],
  'common.export': ['导出', 'Export'],
  'common.clear': ['清空', 'Clear'],
  'common.enabled': ['启用', 'On'],
  'common.disabled': ['停用', 'Off'],
  'common.status': ['状态', 'Status'],
  'common.notes': ['备注', 'Notes'],
  'common.time': ['时间', 'Time'],
  'common.hits': ['命中', 'Hits'],
  'common.actions': ['操作', 'Actions'],
  'common.total': ['共 {n} 条', '{n} in all'],
  'common.prev': ['上一页', 'Previous'],
  'common.next': ['下一页', 'Next'],
  'common.loading': ['加载中…', 'Loading…'],
  'common.busy': ['处理中…', 'Working…'],
  'common.empty': ['暂无数据', 'No data'],
  'common.confirm_delete': ['确定删除吗？', 'Delete this?'],
  'common.saved': ['已保存', 'Saved'],
  'dash.requests': ['今日请求', 'Requests today'],
  'dash.blocked': ['今日拦截', 'Blocked today'],
  'dash.sites': ['网站数', 'Sites'],
  'dash.proxied': ['回源请求', 'Proxied'],
  'dash.proxy_time': ['平均回源耗时 (ms)', 'Avg. origin time (ms)'],
  'dash.qps': ['QPS', 'QPS'],
  'dash.recv': ['下行 (B/s)', 'In (B/s)'],
  'dash.send': ['上行 (B/s)', 'Out (B/s)'],
  'dash.trend': ['请求趋势（每分钟）', 'Requests per minute'],
  'dash.intercepts': ['最新拦截', 'Latest blocks'],
  'dash.top_ip': ['攻击来源 IP', 'Top attacking IPs'],
  'dash.top_region': ['攻击来源地区', 'Top attacking regions'],
  'dash.host': ['主机资源', 'Host resources'],
  'dash.cpu': ['CPU', 'CPU'],
  'dash.memory': ['内存', 'Memory'],
  'dash.disk': ['磁盘', 'Disk'],
  'dash.load': ['负载', 'Load'],
  'dash.slow': ['慢请求', 'Slow requests'],
  'dash.ip': ['IP', 'IP'],
  'dash.region': ['地区', 'Region'],
  'dash.host_name': ['域名', 'Host'],
  'dash.uri': ['URI', 'URI'],
  'dash.type': ['类型', 'Type'],
  'dash.visits': ['次数', 'Count'],
  'lists.ip': ['IP', 'IP'],
  'lists.ua': ['User-Agent', 'User-Agent'],
  'lists.url': ['URL', 'URL'],
  'lists.allow': ['白名单', 'Allow list'],
  'lists.deny': ['黑名单', 'Deny list'],
  'lists.start': ['起始 IP', 'First address'],
  'lists.end': ['结束 IP（可选）', 'Last address (optional)'],
  'lists.ipv6': ['IPv6', 'IPv6'],
  'lists.match': ['匹配方式', 'Match'],
  'lists.param': ['参数名', 'Parameter'],
  'lists.import_hint': ['每行一条', 'One entry a line'],
  'lists.groups': ['IP 组', 'IP groups'],
  'lists.group_name': ['组名', 'Group name'],
  'lists.group_ips': ['IP 列表（每行一个）', 'Addresses (one a line)'],
  'settings.language': ['面板语言', 'Panel language'],
  'settings.title': ['面板标题', 'Panel title'],
  'settings.session': ['会话超时（分钟）', 'Session timeout (minutes)'],
  'settings.entrance': ['安全入口', 'Panel entrance'],
  'settings.accept_ip': ['授权 IP（每行一个）', 'Allowed client addresses (one a line)'],
  'settings.accept_domain': ['绑定域名', 'Bound host name'],
  'settings.two_auth': ['动态口令认证', 'Two-factor login'],
  'settings.two_auth.scan': ['用身份验证器扫描二维码，然后输入口令确认', 'Scan the code with an authenticator app, then confirm a code'],
  'settings.port': ['面板端口', 'Panel port'],
  'settings.password': ['修改密码', 'Change password'],
  'settings.password_expire': ['密码有效期（天，0 为不限）', 'Password lifetime (days, 0: none)'],
  'logs.intercepts': ['拦截日志', 'Blocked requests'],
  'logs.blocks': ['封锁记录', 'Blocked addresses'],
  'logs.observed': ['观察', 'Observed'],
  'logs.blocked': ['拦截', 'Blocked'],
  'logs.blocking': ['封锁中', 'Blocked'],
  'logs.released': ['已解封', 'Released'],
  'logs.release': ['解封', 'Release'],
  'logs.release_all': ['全部解封', 'Release all'],
  'logs.detail': ['详情', 'Detail'],
  'logs.operator': ['操作人', 'Operator'],
  'logs.content': ['内容', 'Content'],
  'settings.general': ['面板', 'Panel'],
  'settings.access': ['访问安全', 'Access'],
  'nav.account': ['我的账号', 'My account'],
  'nav.system': ['系统维护', 'Maintenance'],
  'nav.none': ['此账号没有可用的页面', 'No page is open to this account'],
  'nav.cluster_nodes': ['节点管理', 'Nodes'],
  'nav.host_history': ['主机监控', 'Host history'],
  'nav.cluster_lb': ['负载均衡', 'Load balancing'],
  'nav.cluster_dns': ['DNS 解析', 'DNS'],
} satisfies Record<string, Entry>;

export type TextKey = keyof typeof texts;

// A label written in place, for texts one page uses alone.
export function tr(cn: string, en: string): string {
  return current === 'EN' ? en : cn;
}

export function t(key: TextKey, vars?: Record<string, string | number>): string {
  const e: Entry = texts[key];
  let s = current === 'EN' ? e[1] : e[0];
  if (vars) for (const [k, v] of Object.entries(vars)) s = s.replace('{' + k + '}', String(v));
  return s;
}
