-- 网站域名端口检测
create table if not exists `site_check` (
    `id` int unsigned not null auto_increment comment 'ID',
    `site_id` varchar(64) not null default '' comment '网站ID',
    `domain_string` varchar(255) not null default '' comment '域名',
    `port` varchar(6) not null default '' comment '端口',
    `create_time` int unsigned not null default 0 comment '添加时间',
    primary key (`id`),
    key `idx_checkSiteId` (`site_id`),
    key `idx_domainString` (`domain_string`),
    key `idx_port` (`port`)
) charset=utf8mb4 comment '网站域名端口检测';

-- 旧版本的网站ID列只有64个字符，网站ID最长255个字符
alter table `site_check` modify column `site_id` varchar(255) not null default '' comment '网站ID';
